// OpenWatch: which files below a directory were opened while it watched,
// through inotify, so that a test can show that a run of the real binary
// never opened a file (also when the tests run as root, for whom no
// permission bits make a file unreadable).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace testutil {

class OpenWatch {
 public:
  // Watches `root` and every directory below it, as they are now.
  explicit OpenWatch(const std::string& root) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) {
      ADD_FAILURE() << "inotify_init1: " << strerror(errno);
      return;
    }
    add(root, "");
  }
  ~OpenWatch() {
    if (fd_ >= 0) close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  // Paths (relative to the root) of the files, not directories, opened
  // since the watch began or the last call.
  std::set<std::string> OpenedFiles() {
    std::set<std::string> opened;
    alignas(struct inotify_event) char buf[64 * 1024];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
        if ((ev->mask & IN_OPEN) && !(ev->mask & IN_ISDIR) && ev->len > 0) {
          const std::string& dir = dirs_[ev->wd];
          opened.insert(dir.empty() ? std::string(ev->name) : dir + "/" + ev->name);
        }
        if (ev->mask & IN_Q_OVERFLOW) ADD_FAILURE() << "inotify queue overflow";
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      }
    }
    return opened;
  }

 private:
  void add(const std::string& path, const std::string& rel) {
    int wd = inotify_add_watch(fd_, path.c_str(), IN_OPEN);
    if (wd < 0) {
      ADD_FAILURE() << "inotify_add_watch " << path << ": " << strerror(errno);
      return;
    }
    dirs_[wd] = rel;
    DIR* d = opendir(path.c_str());
    if (!d) return;
    std::vector<std::string> subdirs;
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (lstat((path + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) subdirs.push_back(name);
    }
    closedir(d);
    for (const std::string& s : subdirs) add(path + "/" + s, rel.empty() ? s : rel + "/" + s);
  }

  int fd_;
  std::map<int, std::string> dirs_;
};

}  // namespace testutil
