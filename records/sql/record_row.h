// The row of a record moved to the portable records layer, where the Windows store binds it
// too; this name stays for the SQL stores that include it.
#pragma once

#include "records/record_row.h"
