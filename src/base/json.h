// JSON for the wire and for state files: our writer, and reading on
// Boost.JSON with Go's decoding rules. Code that only writes can include
// base/json_writer.h and stay clear of the Boost headers.
#pragma once

#include "base/json_reader.h"
#include "base/json_writer.h"
