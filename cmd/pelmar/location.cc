#include "cmd/pelmar/location.h"

#include "base/strings.h"

namespace pelmar {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool validScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  for (char c : s) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes. A "%" not followed by two hex digits is an error
// naming the bad sequence.
base::Result<std::string> unescape(std::string_view whole, std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      std::string_view bad = s.substr(i, 3);
      return base::Errorf("location %s: invalid escape %s", base::Quote(whole).c_str(),
                          base::Quote(bad).c_str());
    }
    // An escaped control character (%00 above all, which C calls would take
    // as the end of the path) is refused like a raw one.
    const int c = hi * 16 + lo;
    if (c < 0x20 || c == 0x7f) {
      return base::Errorf("location %s: invalid control character", base::Quote(whole).c_str());
    }
    out += static_cast<char>(c);
    i += 2;
  }
  return out;
}

}  // namespace

base::Result<URL> ParseURL(std::string_view s) {
  const std::string q = base::Quote(s);
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return base::Errorf("location %s: invalid control character", q.c_str());
    }
  }

  URL u;
  std::string_view rest = s;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    ASSIGN_OR_RETURN(u.fragment, unescape(s, rest.substr(hash + 1)));
    rest = rest.substr(0, hash);
  }
  if (size_t qm = rest.find('?'); qm != std::string_view::npos) {
    u.query = std::string(rest.substr(qm + 1));
    rest = rest.substr(0, qm);
  }

  // A colon before the first "/" ends a scheme, or is an error.
  size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon < rest.find('/')) {
    std::string_view scheme = rest.substr(0, colon);
    if (!validScheme(scheme)) {
      return base::Errorf(
          "location %s: first path segment cannot contain a colon; for a local "
          "directory write ./%s",
          q.c_str(), std::string(s).c_str());
    }
    u.scheme = std::string(scheme);
    rest = rest.substr(colon + 1);
  }

  if (!u.scheme.empty() && rest.starts_with("//")) {
    u.has_authority = true;
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.has_userinfo = true;
      std::string_view userinfo = authority.substr(0, at);
      ASSIGN_OR_RETURN(u.user, unescape(s, userinfo.substr(0, userinfo.find(':'))));
      // The password part is checked for well-formed escapes but not kept.
      if (size_t c = userinfo.find(':'); c != std::string_view::npos) {
        if (auto pw = unescape(s, userinfo.substr(c + 1)); !pw.ok()) return pw.error();
      }
      authority = authority.substr(at + 1);
    }
    // The host is kept as written; its escapes must still be well formed.
    if (auto host = unescape(s, authority); !host.ok()) return host.error();
    u.host = std::string(authority);
  }
  ASSIGN_OR_RETURN(u.path, unescape(s, rest));
  return u;
}

base::Result<Location> ParseLocation(std::string_view text) {
  ASSIGN_OR_RETURN(URL u, ParseURL(text));
  const std::string q = base::Quote(text);
  Location loc;
  loc.text = std::string(text);
  if (u.scheme.empty()) {
    if (u.path.empty()) return base::Errorf("location %s has no path", q.c_str());
    loc.dir = u.path;
    return loc;
  }

  if (!u.has_authority) {
    return base::Errorf(
        "location %s has no host; for a local directory whose name contains a colon write ./%s", q.c_str(),
        std::string(text).c_str());
  }
  if (u.host.empty()) return base::Errorf("location %s has no host", q.c_str());
  // ssh would take such a host or user for an option.
  if (u.host[0] == '-') return base::Errorf("location %s: host must not begin with \"-\"", q.c_str());
  if (!u.user.empty() && u.user[0] == '-') {
    return base::Errorf("location %s: user must not begin with \"-\"", q.c_str());
  }
  if (u.path.size() < 2) return base::Errorf("location %s has no path", q.c_str());

  loc.scheme = u.scheme;
  loc.remote = true;
  loc.dir = u.path.substr(1);
  loc.program = "ssh";
  loc.args.push_back(u.host);
  if (!u.user.empty()) {
    loc.args.push_back("-l");
    loc.args.push_back(u.user);
  }
  loc.args.push_back("-s");
  loc.args.push_back("sftp");
  return loc;
}

}  // namespace pelmar
