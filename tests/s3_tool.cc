/*
 * Talks to an S3 service by running curl and s3cmd as child processes. The constructor writes a
 * configuration file for each tool into the working directory, and later calls refer to those
 * files. Single requests, bucket creation, puts and listings go through RequestVia, which turns
 * curl's output into a Reply, while Download and Upload go through s3cmd. Failures of the tools
 * come back as text or in the Reply.
 */
#include "tests/s3_tool.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/run_program.h"

namespace testsupport {

namespace {

std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  char b[3];
  for (unsigned int i = 0; i < len; i++) {
    snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

void writePrivate(const std::string& path, const std::string& content) {
  std::filesystem::remove(path);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  f.close();
  chmod(path.c_str(), 0600);
}

// Keeps the unreserved characters and writes other bytes as % and two uppercase hex digits: "a/b
// c" becomes "a%2Fb%20c". The unsigned char matters, as a negative value is not valid for isalnum
// and would print as more than two digits.
std::string percentEncode(const std::string& s) {
  std::string out;
  char b[4];
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

// The text of every <tag>...</tag> in `xml`, in order.
std::vector<std::string> elements(const std::string& xml, const std::string& tag) {
  // A plain text search, not an XML parser: tags with attributes do not match, and an element
  // without its end tag ends the scan.
  std::vector<std::string> out;
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  size_t pos = 0;
  while ((pos = xml.find(open, pos)) != std::string::npos) {
    pos += open.size();
    size_t end = xml.find(close, pos);
    if (end == std::string::npos) break;
    out.push_back(xml.substr(pos, end - pos));
    pos = end + close.size();
  }
  return out;
}

std::string failureOf(const ProgramResult& r, const std::string& what) {
  std::string msg = r.err.empty() ? r.out : r.err;
  while (!msg.empty() && msg.back() == '\n') msg.pop_back();
  return what + " failed (status " + std::to_string(r.status) + "): " + msg;
}

}  // namespace

S3Tool::S3Tool(std::string endpoint, const std::string& access_key, const std::string& secret_key,
               std::string workdir)
    : endpoint_(std::move(endpoint)), workdir_(std::move(workdir)) {
  std::filesystem::create_directories(workdir_);
  writePrivate(workdir_ + "/curl.conf", "user = \"" + access_key + ":" + secret_key + "\"\n");
  // host_bucket equals host_base, without a bucket placeholder, so that s3cmd puts the bucket in
  // the path and not in the host name.
  writePrivate(workdir_ + "/s3cfg", "[default]\naccess_key = " + access_key + "\nsecret_key = " + secret_key +
                                        "\nhost_base = " + endpoint_ + "\nhost_bucket = " + endpoint_ +
                                        "\nuse_https = False\nsignature_v2 = False\nbucket_location = us-east-1\n"
                                        "check_ssl_certificate = False\nprogress_meter = False\n");
}

S3Tool::Reply S3Tool::Request(const std::string& method, const std::string& path, const std::string& body) const {
  return RequestVia(endpoint_, method, path, body);
}

S3Tool::Reply S3Tool::RequestVia(const std::string& endpoint, const std::string& method, const std::string& path,
                                 const std::string& body) const {
  std::vector<std::string> argv = {"curl", "-K", workdir_ + "/curl.conf", "-sS", "--aws-sigv4", "aws:amz:us-east-1:s3",
                                   "-H", "x-amz-content-sha256: " + sha256Hex(body), "-w",
                                   "\n%{http_code} %{time_total}", "--max-time", "60"};
  // With -X HEAD curl would wait for a body that never comes; --head avoids this and prints the
  // headers, which end up in reply.body.
  if (method == "HEAD") {
    argv.push_back("--head");
  } else {
    argv.insert(argv.end(), {"-X", method});
  }
  if (method == "PUT" || method == "POST") {
    // curl reads the body from its standard input, and --data-binary sends it with its newlines
    // kept.
    argv.insert(argv.end(), {"--data-binary", "@-", "-H", "Content-Type: application/octet-stream"});
  }
  argv.push_back("http://" + endpoint + path);
  ProgramResult r = RunProgram(argv, {.input = body});
  Reply reply;
  reply.curl_exit = r.status;
  // The last newline is the one that -w added, so newlines in the body survive: "a\nb\n200 0.01"
  // gives the body "a\nb", status 200 and 0.01 seconds.
  const size_t nl = r.out.rfind('\n');
  if (nl != std::string::npos) {
    reply.body = r.out.substr(0, nl);
    sscanf(r.out.c_str() + nl + 1, "%d %lf", &reply.http, &reply.seconds);
  }
  // Without --fail an HTTP error such as 404 still leaves curl's status at 0, so it shows in http
  // and body, not in error.
  if (r.status != 0) {
    reply.error = r.err;
    while (!reply.error.empty() && reply.error.back() == '\n') reply.error.pop_back();
  }
  return reply;
}

std::string S3Tool::MakeBucket(const std::string& bucket) const {
  Reply r = Request("PUT", "/" + bucket);
  if (r.http == 200) return "";
  return "create bucket " + bucket + ": HTTP " + std::to_string(r.http) + " " + r.error + r.body;
}

std::string S3Tool::Put(const std::string& bucket, const std::string& key, const std::string& data) const {
  Reply r = Request("PUT", "/" + bucket + "/" + key, data);
  if (r.http == 200) return "";
  return "put " + bucket + "/" + key + ": HTTP " + std::to_string(r.http) + " " + r.error + r.body;
}

std::vector<std::string> S3Tool::List(const std::string& bucket, const std::string& prefix, std::string* err) const {
  std::vector<std::string> keys;
  std::string token;
  err->clear();
  for (;;) {
    // The query's parameters in sorted order, as the signature wants them.
    std::string q = "/" + bucket + "?";
    if (!token.empty()) q += "continuation-token=" + percentEncode(token) + "&";
    q += "list-type=2&prefix=" + percentEncode(prefix);
    Reply r = Request("GET", q);
    if (r.http != 200) {
      *err = "list " + bucket + "/" + prefix + ": HTTP " + std::to_string(r.http) + " " + r.error + r.body;
      // A failure on a later page also drops the keys already collected, so an empty list means
      // that nothing was found only when *err is empty.
      return {};
    }
    for (std::string& k : elements(r.body, "Key")) keys.push_back(std::move(k));
    const auto truncated = elements(r.body, "IsTruncated");
    const auto next = elements(r.body, "NextContinuationToken");
    // A missing token ends the loop even when the reply says truncated, since an empty token would
    // fetch the first page again without end.
    if (truncated.empty() || truncated[0] != "true" || next.empty()) break;
    token = next[0];
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string S3Tool::s3cmd(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"s3cmd", "-c", workdir_ + "/s3cfg", "--no-progress"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProgramResult r = RunProgram(argv);
  return r.status == 0 ? "" : failureOf(r, "s3cmd " + args[0]);
}

std::string S3Tool::Download(const std::string& bucket, const std::string& prefix, const std::string& dir) const {
  std::filesystem::create_directories(dir);
  return s3cmd({"sync", "--no-preserve", "s3://" + bucket + "/" + prefix + "/", dir + "/"});
}

std::string S3Tool::Upload(const std::string& dir, const std::string& bucket, const std::string& prefix) const {
  // The slash after dir makes s3cmd copy the directory's contents; without it the directory's own
  // name would become part of the keys.
  return s3cmd({"sync", "--no-preserve", dir + "/", "s3://" + bucket + "/" + prefix + "/"});
}

}  // namespace testsupport
