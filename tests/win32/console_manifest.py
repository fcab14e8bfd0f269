#!/usr/bin/python3
"""Checks lumo-flash.exe's manifest, for each architecture's build: it runs as the user who
started it (asInvoker, so no file virtualization moves what it writes), declares Windows 7 to 11,
and takes long paths. Reads the PE files with pefile (Debian: python3-pefile).

    console_manifest.py lumo-flash.exe...
"""
import sys
import xml.etree.ElementTree as ET

import pefile

RT_MANIFEST = 24
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"
SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}


def manifests(path):
    """The program's RT_MANIFEST resources: [(name id, bytes)]."""
    pe = pefile.PE(path, fast_load=True)
    pe.parse_data_directories(
        directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    found = []
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries if hasattr(pe, "DIRECTORY_ENTRY_RESOURCE") else []:
        if kind.id != RT_MANIFEST:
            continue
        for name in kind.directory.entries:
            for lang in name.directory.entries:
                data = pe.get_data(lang.data.struct.OffsetToData, lang.data.struct.Size)
                found.append((name.id, data))
    return found


def problems(path):
    found = manifests(path)
    if [name for name, _ in found] != [1]:
        return [f"manifests {[name for name, _ in found]}, want one with ID 1"]
    root = ET.fromstring(found[0][1])
    out = []
    levels = [e.get("level") for e in root.iter(ASM_V3 + "requestedExecutionLevel")]
    if levels != ["asInvoker"]:
        out.append(f"requestedExecutionLevel {levels}, want ['asInvoker']")
    declared = {e.get("Id", "").lower() for e in root.iter(COMPAT + "supportedOS")}
    missing = [name for guid, name in SUPPORTED_OS.items() if guid not in declared]
    if missing:
        out.append(f"supportedOS lacks {missing}")
    long_paths = [e.text for e in root.iter(SETTINGS_2016 + "longPathAware")]
    if long_paths != ["true"]:
        out.append(f"longPathAware {long_paths}, want ['true']")
    return out


failed = len(sys.argv) < 2
for program in sys.argv[1:]:
    found = problems(program)
    if found:
        failed = True
        print(f"FAIL {program}: " + "; ".join(found))
    else:
        print(f"ok   {program}: asInvoker, Windows 7 to 11, long paths")
sys.exit(1 if failed else 0)
