/*
 * Collects patterns from the command line and tests tree entries against them. The option specs
 * parse each value into a caller's vector, and Selection then asks those patterns about a path.
 * Excluded looks at the entry alone, while Included also accepts an entry through a directory
 * above it. RelativeTo and IsCacheDir are independent helpers for shortening paths and recognising
 * tagged cache directories.
 */
#include "cmd/pelmar/selection.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "base/fs.h"
#include "base/strings.h"

namespace pelmar {

namespace {

// Pattern files are a person's list, not data: anything this large is a
// wrong file name.
constexpr size_t kMaxPatternFileSize = size_t{16} << 20;

base::Result<std::string> readSmallFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return base::PosixError("open", path, errno);
  std::string data;
  char buf[64 * 1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    data.append(buf, n);
    // Checked while reading, so that a source without an end, such as a device, is given up soon
    // after the limit.
    if (data.size() > kMaxPatternFileSize) {
      std::fclose(f);
      return base::Errorf("%s is larger than %zu bytes", path.c_str(), kMaxPatternFileSize);
    }
  }
  // errno is saved before fclose, which may overwrite it.
  const int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err != 0) return base::PosixError("read", path, err);
  return data;
}

}  // namespace

bool Selection::Excluded(std::string_view path, bool dir) const {
  for (const Pattern& p : exclude) {
    if (p.Matches(path, dir)) return true;
  }
  return false;
}

bool Selection::Included(std::string_view path, bool dir) const {
  if (include.empty()) return true;
  for (const Pattern& p : include) {
    if (p.Matches(path, dir)) return true;
    // The directories above the entry.
    for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      if (p.Matches(path.substr(0, slash), true)) return true;
    }
  }
  return false;
}

// The setter keeps the pointer `out`, so the vector must outlive the returned spec.
OptionSpec PatternOption(std::string long_name, std::string description, std::vector<Pattern>* out) {
  return OptionSpec{.long_name = std::move(long_name),
                    .value_name = "PATTERN",
                    .description = std::move(description),
                    .set = [out](const std::string& v) -> base::Error {
                      ASSIGN_OR_RETURN(Pattern p, Pattern::Parse(v));
                      out->push_back(std::move(p));
                      return base::Error();
                    }};
}

OptionSpec PatternFileOption(std::string long_name, std::string description, std::vector<Pattern>* out) {
  return OptionSpec{.long_name = std::move(long_name),
                    .value_name = "FILE",
                    .description = std::move(description),
                    .set = [out](const std::string& v) -> base::Error {
                      ASSIGN_OR_RETURN(std::string text, readSmallFile(v));
                      ASSIGN_OR_RETURN(std::vector<Pattern> patterns, ParsePatternFile(text));
                      // Reached only when the whole file has parsed, so a bad line adds none of
                      // the file's patterns.
                      for (Pattern& p : patterns) out->push_back(std::move(p));
                      return base::Error();
                    }};
}

base::Result<std::vector<Pattern>> ParsePatternFile(std::string_view text) {
  std::vector<Pattern> out;
  size_t line_no = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // Counted before blank lines and comments are skipped, so the number in an error is the line's
    // place in the file.
    line_no++;
    const std::string_view line = base::TrimSpace(text.substr(start, end - start));
    // After a last line without a newline this is one past the size, which ends the loop.
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    base::Result<Pattern> p = Pattern::Parse(line);
    if (!p.ok()) {
      return base::Errorf("line %zu (%s): %s", line_no, base::Quote(line).c_str(), p.error().text().c_str());
    }
    out.push_back(std::move(p).value());
  }
  return out;
}

std::string RelativeTo(std::string_view base, std::string_view path) {
  if (base == ".") return std::string(path);
  if (base == "/") return std::string(path.starts_with('/') ? path.substr(1) : path);
  // The slash test keeps "/homes/x" from counting as below "/home". A path equal to the base fails
  // the size test and is returned whole.
  if (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/') {
    return std::string(path.substr(base.size() + 1));
  }
  return std::string(path);
}

bool IsCacheDir(int dirfd, const std::string& name) {
  base::FileSystem& fs = base::FS();
  base::Fd dir;
  if (base::OpenNoAtime(fs, dirfd, name, O_DIRECTORY, &dir) != 0) return false;
  base::Fd fd;
  // Not blocking in the open: a FIFO of that name must not hang the scan.
  if (base::OpenNoAtime(fs, dir.get(), "CACHEDIR.TAG", O_NONBLOCK, &fd) != 0) return false;
  base::File file(&fs, std::move(fd), "CACHEDIR.TAG");
  struct stat st;
  // The type is taken from the open file, not from the name, so it describes the very file read
  // below.
  if (file.Stat(&st) || !S_ISREG(st.st_mode)) return false;
  char buf[kCacheDirSignature.size()];
  base::Result<size_t> n = file.ReadFull(buf, sizeof buf);
  // A file shorter than the signature means no; whatever follows the signature is not looked at.
  return n.ok() && *n == sizeof buf && std::string_view(buf, sizeof buf) == kCacheDirSignature;
}

}  // namespace pelmar
