/*
 * Turns environment variables, or a credentials file read through a stack buffer, into a
 * Credentials value. LoadCredentials settles the source first: either key variable being set
 * commits it to the environment, and only with both empty does it pass the file's text and a
 * profile name to ParseCredentialsFile. The parser works on views into that text and copies out
 * just the values it keeps, so the text can be wiped once it returns.
 */
#include "backend/s3_credentials.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/strings.h"

namespace backend {

namespace {

std::string envValue(const EnvGetter& env, const char* name) {
  const char* v = env(name);
  // An unset variable and one set to nothing both come back empty, so callers test only for empty.
  return v ? std::string(v) : std::string();
}

// The file's text, at most 1 MiB (a credentials file is a few lines).
base::Result<std::string> readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::PosixError("open", path, errno);
  // Read in one piece where the size allows, so that no copy of the text
  // (it holds a secret) is left behind by the string growing.
  std::string out;
  struct stat st;
  // The size is only a hint for the reservation: when it is unknown, zero or too large, the loop
  // below still reads the file and applies the limit itself.
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && st.st_size <= (1 << 20)) {
    out.reserve(static_cast<size_t>(st.st_size) + 1);
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::PosixError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // A plain memset could be optimized away here, since the buffer may not be read again.
    OPENSSL_cleanse(buf, static_cast<size_t>(n));
    if (out.size() > (1 << 20)) {
      ::close(fd);
      return base::Errorf("read %s: file too large for a credentials file", path.c_str());
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

base::Result<Credentials> ParseCredentialsFile(std::string_view text, std::string_view profile,
                                               std::string_view file) {
  const std::string f(file);
  const std::string prof(profile);
  Credentials cred;
  bool found = false;
  bool in_section = false;
  int lineno = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline leaves the text empty, which ends the loop after that line is
    // handled.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    lineno++;
    line = base::TrimSpace(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      // This also rejects a lone "[", so the length minus 2 below cannot wrap around.
      if (line.back() != ']') return base::Errorf("%s line %d: section header without \"]\"", f.c_str(), lineno);
      std::string_view name = base::TrimSpace(line.substr(1, line.size() - 2));
      if (name.starts_with("profile ")) name = base::TrimSpace(name.substr(8));
      // A section that appears twice is read both times, and a later value replaces an earlier
      // one.
      in_section = name == profile;
      if (in_section) found = true;
      continue;
    }
    size_t eq = line.find('=');
    // Checked before the section test, so a malformed line in any section fails the whole file.
    if (eq == std::string_view::npos) {
      return base::Errorf("%s line %d: neither a section nor \"key = value\"", f.c_str(), lineno);
    }
    if (!in_section) continue;
    std::string_view key = base::TrimSpace(line.substr(0, eq));
    // Only the first "=" splits the line: "aws_session_token = ab==" gives the value "ab==".
    std::string value(base::TrimSpace(line.substr(eq + 1)));
    if (key == "aws_access_key_id") cred.access_key = std::move(value);
    if (key == "aws_secret_access_key") cred.secret_key = std::move(value);
    if (key == "aws_session_token") cred.session_token = std::move(value);
  }
  if (!found) return base::Errorf("%s has no section [%s]", f.c_str(), prof.c_str());
  if (cred.access_key.empty() || cred.secret_key.empty()) {
    return base::Errorf("section [%s] of %s lacks aws_access_key_id or aws_secret_access_key", prof.c_str(),
                        f.c_str());
  }
  return cred;
}

base::Result<Credentials> LoadCredentials(const EnvGetter& env) {
  Credentials cred;
  cred.access_key = envValue(env, "AWS_ACCESS_KEY_ID");
  cred.secret_key = envValue(env, "AWS_SECRET_ACCESS_KEY");
  // One key alone is an error instead of a reason to try the file, so a pair never mixes the two
  // sources.
  if (!cred.access_key.empty() || !cred.secret_key.empty()) {
    if (cred.access_key.empty()) return base::Error::New("AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not");
    if (cred.secret_key.empty()) return base::Error::New("AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not");
    cred.session_token = envValue(env, "AWS_SESSION_TOKEN");
    return cred;
  }
  std::string file = envValue(env, "AWS_SHARED_CREDENTIALS_FILE");
  if (file.empty()) {
    std::string home = envValue(env, "HOME");
    if (home.empty()) {
      return base::Error::New(
          "no S3 credentials: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set and HOME is unknown");
    }
    file = base::JoinPath(home, ".aws/credentials");
  }
  std::string profile = envValue(env, "AWS_PROFILE");
  if (profile.empty()) profile = "default";
  base::Result<std::string> text = readSmallFile(file);
  if (!text.ok()) {
    return base::Errorf("no S3 credentials: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set, and %s",
                        text.error().text().c_str());
  }
  // The result owns its strings, so wiping the text afterwards leaves them intact; the wipe comes
  // before the check so that it also happens when parsing fails.
  base::Result<Credentials> parsed = ParseCredentialsFile(*text, profile, file);
  // The file's text holds the secret too.
  OPENSSL_cleanse(text->data(), text->size());
  if (!parsed.ok()) return base::Annotate(parsed.error(), "no S3 credentials");
  return parsed;
}

std::string RegionFromEnv(const EnvGetter& env) {
  std::string r = envValue(env, "AWS_REGION");
  if (r.empty()) r = envValue(env, "AWS_DEFAULT_REGION");
  if (r.empty()) r = "us-east-1";
  return r;
}

}  // namespace backend
