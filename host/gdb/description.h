// The documents gdb reads through qXfer: the target description (which
// registers there are, in which order and of which types) and the list of
// loaded libraries.
#pragma once

#include <span>
#include <string>

#include "gdb/target.h"

namespace panelhost::gdb {

// i386 with the x87 unit: the feature org.gnu.gdb.i386.core, its registers
// in the numbering of gdb/target.h. No OS ABI is named, so gdb keeps its
// own (or the one of the file it was given).
const std::string& target_xml();

// <library-list> with one <library> per module and its one segment. Names
// are file paths on this machine; a byte no XML document can hold is
// written as "\xNN" (as module text is everywhere else).
std::string library_list_xml(std::span<const Library> libraries);

}  // namespace panelhost::gdb
