// Repository locations: a generic URL parser and the rules that turn a
// location text into either a local directory or the ssh command line and
// remote directory of an SFTP repository.
//
// A location without a scheme is a local path: percent-escapes are decoded
// and anything from "?" or "#" on is dropped ("a%41?x" names "aA"). A
// location with a scheme (sftp://[user[:password]@]host[:port]/path) starts
// "ssh HOST [-l USER] -s sftp"; the remote directory is the path without its
// leading "/", so sftp://h/backup is relative to the login directory and
// sftp://h//srv/backup is absolute.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelmar {

struct URL {
  std::string scheme;          // as written; empty when there is none
  bool has_authority = false;  // "//" followed the scheme
  bool has_userinfo = false;   // an "@" was in the authority
  std::string user;            // decoded user name of the user information
  std::string host;            // as written, a port included
  std::string path;            // decoded
  std::string query;           // raw, without the "?"
  std::string fragment;        // decoded, without the "#"
};

// Parses `s` after generic URL syntax. Without a scheme the text before "?"
// or "#" is all path (a leading "//" names no host: it is a local path).
// Errors: control characters, invalid percent-escapes, and a first path
// segment holding a colon that does not follow a valid scheme.
base::Result<URL> ParseURL(std::string_view s);

struct Location {
  std::string text;               // the location as given
  std::string scheme;             // as written; empty for a local path
  bool remote = false;            // reached through ssh
  std::string dir;                // local directory, or directory on the far side
  std::string program;            // "ssh" when remote
  std::vector<std::string> args;  // the program's arguments when remote
};

// Applies the location rules to `u`. Errors name the location: parse
// errors, and locations that give no usable result (a scheme without host or
// path, a host or user that would read as an ssh option, an empty local
// path).
base::Result<Location> ParseLocation(std::string_view u);

}  // namespace pelmar
