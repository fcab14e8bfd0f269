#!/usr/bin/python3
"""Checks what the Windows programs import, for each architecture's build:
- the calls that came with Windows 8 (the update timer's and the power-throttling opt-out's)
  are looked up at run time, never imported, since Windows refuses to start a program that
  imports a function its DLL lacks, and the programs still load on Windows 7;
- every DLL they import is one that Windows itself has: the programs are linked statically, so a
  runtime DLL of the compiler's (libstdc++, libgcc, libwinpthread) would be missing on a user's
  PC.
Reads the PE files with pefile (Debian: python3-pefile).

    program_imports.py PROGRAM.exe...
"""
import sys

import pefile

# Looked up with GetProcAddress (platform/win32/timer_resolution.cpp).
LATE_CALLS = {"SetCoalescableTimer", "SetProcessInformation"}
# Imported as usual: on every Windows, and proof that the table was read.
EXPECTED = {"timeBeginPeriod", "timeEndPeriod"}
# Windows's own DLLs that the programs may import.
SYSTEM_DLLS = {"advapi32.dll", "cfgmgr32.dll", "comctl32.dll", "gdi32.dll", "hid.dll",
               "kernel32.dll", "msvcrt.dll", "odbc32.dll", "ole32.dll", "setupapi.dll",
               "user32.dll", "uxtheme.dll", "winmm.dll", "ws2_32.dll"}


def imports(path):
    """{DLL name in lower case: {function names}}"""
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(
        directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
    return {entry.dll.decode().lower(): {imp.name.decode() for imp in entry.imports if imp.name}
            for entry in pe.DIRECTORY_ENTRY_IMPORT}


def problems(path):
    table = imports(path)
    names = set().union(*table.values())
    out = []
    if late := sorted(LATE_CALLS & names):
        out.append(f"imports {late}")
    if missing := sorted(EXPECTED - names):
        out.append(f"lacks {missing}")
    if foreign := sorted(dll for dll in table if dll not in SYSTEM_DLLS):
        out.append(f"imports DLLs that Windows does not have: {foreign}")
    return out


failed = len(sys.argv) < 2
for program in sys.argv[1:]:
    found = problems(program)
    if found:
        failed = True
        print(f"FAIL {program}: " + "; ".join(found))
    else:
        print(f"ok   {program}: none of {sorted(LATE_CALLS)} imported, only Windows's own DLLs")
sys.exit(1 if failed else 0)
