// Which entries of a tree a backup or a restore takes: the --exclude,
// --exclude-file and --include options, their patterns (pattern.h), and the
// cache-directory tag of --exclude-caches.
//
// Thread safety: a Selection is filled while the command line is parsed and
// read-only afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/pelmar/options.h"
#include "cmd/pelmar/pattern.h"

namespace pelmar {

struct Selection {
  std::vector<Pattern> include;  // empty: everything is included
  std::vector<Pattern> exclude;

  bool empty() const { return include.empty() && exclude.empty(); }

  // Whether an exclude pattern matches the entry at `path`.
  bool Excluded(std::string_view path, bool dir) const;

  // Whether the entry at `path`, or a directory above it, matches an
  // include pattern; true for everything when there are none.
  bool Included(std::string_view path, bool dir) const;
};

// A repeatable option whose values are patterns, refused at once when
// malformed.
OptionSpec PatternOption(std::string long_name, std::string description, std::vector<Pattern>* out);

// A repeatable option naming a file of patterns, one a line (blank lines and
// lines whose first non-blank character is "#" are skipped, white space
// around a pattern is dropped), read while the command line is parsed. A
// file that cannot be read, or a malformed pattern in it, refuses the value.
OptionSpec PatternFileOption(std::string long_name, std::string description, std::vector<Pattern>* out);

// The patterns of a pattern file's text; errors name the line.
base::Result<std::vector<Pattern>> ParsePatternFile(std::string_view text);

// `path` below `base`, where both come from base::JoinPath/CleanPath (the
// form the archiver and the restorer give): "me/src" for "/home/me/src"
// below "/home". `path` itself when it is not below `base`.
std::string RelativeTo(std::string_view base, std::string_view path);

// The first bytes of a CACHEDIR.TAG file that marks its directory as a
// cache.
inline constexpr std::string_view kCacheDirSignature = "Signature: 8a477f597d28d172789f06886806bc55";

// Whether the directory `name` below the directory open at `dirfd` holds a
// regular file CACHEDIR.TAG that begins with kCacheDirSignature. Both are
// opened relative to the descriptor before them, through base::FS(),
// without following a link and without touching an access time; any
// failure means no.
bool IsCacheDir(int dirfd, const std::string& name);

}  // namespace pelmar
