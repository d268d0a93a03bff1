// Table: the plain text table of the "snapshots" and "key list" commands: a
// header line laid out by the caller, a line of dashes, then one line per row.
//
// Thread safety: a plain value; Print only reads it.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelmar {

struct Table {
  // The first line, already laid out (no newline).
  std::string Header;
  // One line each: the values RowFormat is applied to.
  std::vector<std::vector<std::string>> Rows;
  // A format of text and "%s" verbs, each optionally with a "-" flag and a
  // width ("%-10s"), and "%%" for a percent sign. Each verb takes the row's
  // next value; a verb without a value left prints nothing, values without a
  // verb are not printed.
  std::string RowFormat;

  // Writes the header, a line of 70 dashes and the rows, each line ended by
  // a newline, and flushes `w`. Returns the first write error.
  base::Error Print(std::FILE* w) const;
};

// Flushes `w` and reports whether everything written to it so far reached
// the file: the inspection commands end with it so that output lost to a full
// disk or a closed pipe fails the command.
base::Error FlushOutput(std::FILE* w);

// The row's values laid out by `format` as described for Table::RowFormat.
std::string FormatRow(std::string_view format, const std::vector<std::string>& values);

}  // namespace pelmar
