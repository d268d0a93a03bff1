// The pieces of the S3 backend that need no server: the Signature Version 4
// signer against published vectors, S3 locations, credentials files, the
// XML documents of listings and errors, and the retry policy on a fake
// clock.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "backend/retry.h"
#include "backend/s3.h"
#include "backend/s3_credentials.h"
#include "backend/s3_xml.h"
#include "backend/sigv4.h"
#include "tests/test_util.h"

namespace {

using backend::HeaderList;

const char kEmpty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct SigVector {
  const char* name;
  backend::SignRequest req;
  const char* access_key;
  const char* secret;
  const char* date;
  const char* region;
  const char* service;
  const char* signature;
};

// The signature-version-4 test suite (region us-east-1, service "service",
// key AKIDEXAMPLE) and the worked examples of the S3 documentation
// (bucket examplebucket, key AKIAIOSFODNN7EXAMPLE).
std::vector<SigVector> sigVectors() {
  const char* suite_secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  const char* s3_secret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  const HeaderList suite_headers = {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}};
  auto suite = [&](const char* name, const char* method, const char* path, HeaderList query, const char* sig) {
    return SigVector{name,   {method, path, std::move(query), suite_headers, kEmpty},
                     "AKIDEXAMPLE", suite_secret, "20150830T123600Z", "us-east-1", "service", sig};
  };
  auto s3 = [&](const char* name, const char* method, const char* path, HeaderList query, HeaderList headers,
                const char* payload, const char* sig) {
    return SigVector{name, {method, path, std::move(query), std::move(headers), payload},
                     "AKIAIOSFODNN7EXAMPLE", s3_secret, "20130524T000000Z", "us-east-1", "s3", sig};
  };
  const char* put_payload = "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072";
  return {
      suite("get-vanilla", "GET", "/", {}, "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"),
      suite("get-vanilla-query-order-key-case", "GET", "/", {{"Param2", "value2"}, {"Param1", "value1"}},
            "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"),
      suite("get-vanilla-empty-query-key", "GET", "/", {{"Param1", "value1"}},
            "a67d582fa61cc504c4bae71f336f98b97f1ea3c7a6bfe1b6e45aec72011b9aeb"),
      suite("post-vanilla", "POST", "/", {}, "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"),
      suite("get-unreserved", "GET", "/-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", {},
            "07ef7494c76fa4850883e2b006601f940f8a34d404d0cfa977f52a65bbf5f24f"),
      suite("get-vanilla-query-unreserved", "GET", "/",
            {{"-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
              "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"}},
            "9c3e54bfcdf0b19771a7f523ee5669cdf59bc7cc0884027167c21bb143a40197"),
      s3("GET object", "GET", "/test.txt", {},
         {{"Host", "examplebucket.s3.amazonaws.com"},
          {"Range", "bytes=0-9"},
          {"x-amz-content-sha256", kEmpty},
          {"x-amz-date", "20130524T000000Z"}},
         kEmpty, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"),
      s3("PUT object", "PUT", "/test$file.text", {},
         {{"Host", "examplebucket.s3.amazonaws.com"},
          {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
          {"x-amz-date", "20130524T000000Z"},
          {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
          {"x-amz-content-sha256", put_payload}},
         put_payload, "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"),
      s3("GET bucket lifecycle", "GET", "/", {{"lifecycle", ""}},
         {{"Host", "examplebucket.s3.amazonaws.com"},
          {"x-amz-date", "20130524T000000Z"},
          {"x-amz-content-sha256", kEmpty}},
         kEmpty, "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"),
      s3("GET bucket (list objects)", "GET", "/", {{"max-keys", "2"}, {"prefix", "J"}},
         {{"Host", "examplebucket.s3.amazonaws.com"},
          {"x-amz-date", "20130524T000000Z"},
          {"x-amz-content-sha256", kEmpty}},
         kEmpty, "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"),
  };
}

TEST(SigV4, PublishedVectors) {
  for (const SigVector& v : sigVectors()) {
    SCOPED_TRACE(v.name);
    backend::Credentials cred{v.access_key, v.secret, ""};
    const std::string auth = backend::Authorization(v.req, cred, v.date, v.region, v.service);
    EXPECT_NE(auth.find(std::string("Signature=") + v.signature), std::string::npos)
        << auth << "\n" << backend::CanonicalRequest(v.req);
    EXPECT_EQ(auth.find(v.secret), std::string::npos);
  }
}

// The suite's intermediate texts for get-vanilla: a wrong signature is
// easier to find with these.
TEST(SigV4, CanonicalRequestAndStringToSign) {
  const SigVector v = sigVectors()[0];
  EXPECT_EQ(backend::CanonicalRequest(v.req),
            "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n" +
                std::string(kEmpty));
  EXPECT_EQ(backend::StringToSign(v.req, v.date, v.region, v.service),
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
  EXPECT_EQ(backend::Authorization(v.req, {"AKIDEXAMPLE", v.secret, ""}, v.date, v.region, v.service),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
            "SignedHeaders=host;x-amz-date, "
            "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(SigV4, QueryIsEncodedAndSorted) {
  // A continuation token holds "+", "/" and "="; they are encoded, and the
  // pairs sort by encoded name.
  EXPECT_EQ(backend::CanonicalQuery({{"prefix", "r/data/"},
                                     {"list-type", "2"},
                                     {"continuation-token", "1a+b/c=="},
                                     {"max-keys", "1000"}}),
            "continuation-token=1a%2Bb%2Fc%3D%3D&list-type=2&max-keys=1000&prefix=r%2Fdata%2F");
  EXPECT_EQ(backend::URIEncode("a b/ü~", true), "a%20b/%C3%BC~");
  EXPECT_EQ(backend::URIEncode("a b/ü~", false), "a%20b%2F%C3%BC~");
  // Header values are trimmed and inner runs of blanks made one.
  backend::SignRequest r{"GET", "/", {}, {{"X-Odd", "  a   b  "}, {"Host", "h"}}, kEmpty};
  EXPECT_NE(backend::CanonicalRequest(r).find("\nhost:h\nx-odd:a b\n"), std::string::npos);
  EXPECT_EQ(backend::AmzDate(1440938160), "20150830T123600Z");
}

struct LocationCase {
  const char* text;
  bool ok;
  bool https;
  const char* host;
  const char* bucket;
  const char* prefix;
  const char* error;  // a part of the error text
};

TEST(S3Location, Parse) {
  const LocationCase cases[] = {
      {"s3://store.example/bkt", true, true, "store.example", "bkt", "", ""},
      {"s3://store.example:9000/bkt/a/b", true, true, "store.example:9000", "bkt", "a/b", ""},
      {"s3+http://127.0.0.1:7480/bkt/repo/", true, false, "127.0.0.1:7480", "bkt", "repo", ""},
      {"S3+HTTP://127.0.0.1:7480/bkt//x///y", true, false, "127.0.0.1:7480", "bkt", "x/y", ""},
      {"s3://[::1]:7480/bkt/p", true, true, "[::1]:7480", "bkt", "p", ""},
      {"s3://host", false, true, "", "", "", "has no bucket"},
      {"s3://host/", false, true, "", "", "", "has no bucket"},
      {"s3:///bkt", false, true, "", "", "", "has no host"},
      {"s3://key:secret@host/bkt", false, true, "", "", "", "credentials do not belong"},
      {"s3://host:99999/bkt", false, true, "", "", "", "port"},
      {"s3://host:x/bkt", false, true, "", "", "", "port"},
      {"s3://host/b%20k", false, true, "", "", "", "bucket name"},
      {"s3://host/bkt/a/../b", false, true, "", "", "", "\"..\""},
      {"s3://host/bkt?versioning", false, true, "", "", "", "no query"},
      {"sftp://host/bkt", false, true, "", "", "", "not of the form"},
  };
  for (const LocationCase& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<backend::S3Location> loc = backend::ParseS3Location(c.text);
    ASSERT_EQ(loc.ok(), c.ok) << (loc.ok() ? "" : loc.error().text());
    if (!c.ok) {
      EXPECT_NE(loc.error().text().find(c.error), std::string::npos) << loc.error().text();
      // A location with credentials in it is not repeated in the error.
      EXPECT_EQ(loc.error().text().find("secret"), std::string::npos) << loc.error().text();
      continue;
    }
    EXPECT_EQ(loc->https, c.https);
    EXPECT_EQ(loc->host, c.host);
    EXPECT_EQ(loc->bucket, c.bucket);
    EXPECT_EQ(loc->prefix, c.prefix);
  }
}

backend::EnvGetter envOf(const std::map<std::string, std::string>& vars) {
  return [vars](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

TEST(S3Credentials, FileSections) {
  const std::string text =
      "# comment\n"
      "[default]\n"
      "aws_access_key_id = AKDEFAULT\n"
      "aws_secret_access_key=SECRETDEFAULT\n"
      "\n"
      "[profile other]\n"
      "  aws_access_key_id  =  AKOTHER  \n"
      "aws_secret_access_key = SECRETOTHER\n"
      "aws_session_token = TOKEN\n"
      "region = eu-west-1\n"
      "[half]\n"
      "aws_access_key_id = AKHALF\n";
  base::Result<backend::Credentials> d = backend::ParseCredentialsFile(text, "default", "f");
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->access_key, "AKDEFAULT");
  EXPECT_EQ(d->secret_key, "SECRETDEFAULT");
  EXPECT_EQ(d->session_token, "");
  base::Result<backend::Credentials> o = backend::ParseCredentialsFile(text, "other", "f");
  ASSERT_TRUE(o.ok()) << o.error().text();
  EXPECT_EQ(o->access_key, "AKOTHER");
  EXPECT_EQ(o->secret_key, "SECRETOTHER");
  EXPECT_EQ(o->session_token, "TOKEN");

  base::Result<backend::Credentials> h = backend::ParseCredentialsFile(text, "half", "f");
  ASSERT_FALSE(h.ok());
  EXPECT_NE(h.error().text().find("lacks"), std::string::npos);
  EXPECT_EQ(h.error().text().find("AKHALF"), std::string::npos);
  base::Result<backend::Credentials> m = backend::ParseCredentialsFile(text, "missing", "f");
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().text().find("no section [missing]"), std::string::npos);
  // A malformed line is named by number, not quoted: it may hold a secret.
  base::Result<backend::Credentials> bad =
      backend::ParseCredentialsFile("[default]\nwJalrXUtnFEMISECRET\n", "default", "f");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("line 2"), std::string::npos);
  EXPECT_EQ(bad.error().text().find("SECRET"), std::string::npos);
}

TEST(S3Credentials, EnvironmentBeforeFile) {
  testutil::TempDir dir;
  testutil::MakeDirs(dir / ".aws");
  testutil::WriteFile(dir / ".aws/credentials",
                      "[default]\naws_access_key_id=AKFILE\naws_secret_access_key=SKFILE\n"
                      "[work]\naws_access_key_id=AKWORK\naws_secret_access_key=SKWORK\n");
  auto from = [&](std::map<std::string, std::string> vars) {
    vars["HOME"] = dir.path();
    return backend::LoadCredentials(envOf(vars));
  };
  base::Result<backend::Credentials> env =
      from({{"AWS_ACCESS_KEY_ID", "AKENV"}, {"AWS_SECRET_ACCESS_KEY", "SKENV"}, {"AWS_SESSION_TOKEN", "T"}});
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->access_key, "AKENV");
  EXPECT_EQ(env->session_token, "T");
  base::Result<backend::Credentials> file = from({});
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->access_key, "AKFILE");
  base::Result<backend::Credentials> work = from({{"AWS_PROFILE", "work"}});
  ASSERT_TRUE(work.ok());
  EXPECT_EQ(work->secret_key, "SKWORK");
  base::Result<backend::Credentials> half = from({{"AWS_ACCESS_KEY_ID", "AKENV"}});
  ASSERT_FALSE(half.ok());
  EXPECT_NE(half.error().text().find("AWS_SECRET_ACCESS_KEY"), std::string::npos);
  EXPECT_EQ(half.error().text().find("AKENV"), std::string::npos);
  base::Result<backend::Credentials> none =
      backend::LoadCredentials(envOf({{"HOME", dir / "nowhere"}}));
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().text().find("no S3 credentials"), std::string::npos);

  EXPECT_EQ(backend::RegionFromEnv(envOf({})), "us-east-1");
  EXPECT_EQ(backend::RegionFromEnv(envOf({{"AWS_DEFAULT_REGION", "eu-west-1"}})), "eu-west-1");
  EXPECT_EQ(backend::RegionFromEnv(envOf({{"AWS_DEFAULT_REGION", "eu-west-1"}, {"AWS_REGION", "ap-south-1"}})),
            "ap-south-1");
}

TEST(S3XML, ListPage) {
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>bkt</Name><Prefix>r/data/</Prefix><KeyCount>2</KeyCount><MaxKeys>1000</MaxKeys>"
      "<IsTruncated>true</IsTruncated>"
      "<Contents><Key>r/data/ab/x&amp;y</Key><LastModified>2026-01-01T00:00:00.000Z</LastModified>"
      "<ETag>&quot;e&quot;</ETag><Size>123</Size><StorageClass>STANDARD</StorageClass></Contents>"
      "<Contents><Key>r/data/cd/z</Key><Size>0</Size><Owner><ID>o</ID></Owner></Contents>"
      "<NextContinuationToken>1a+b/c==</NextContinuationToken>"
      "</ListBucketResult>";
  base::Result<backend::ListPage> page = backend::ParseListPage(xml);
  ASSERT_TRUE(page.ok()) << page.error().text();
  ASSERT_EQ(page->objects.size(), 2u);
  EXPECT_EQ(page->objects[0].key, "r/data/ab/x&y");
  EXPECT_EQ(page->objects[0].size, 123u);
  EXPECT_EQ(page->objects[1].key, "r/data/cd/z");
  EXPECT_EQ(page->objects[1].size, 0u);
  EXPECT_TRUE(page->truncated);
  EXPECT_EQ(page->next_token, "1a+b/c==");

  base::Result<backend::ListPage> last = backend::ParseListPage(
      "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>");
  ASSERT_TRUE(last.ok());
  EXPECT_FALSE(last->truncated);
  EXPECT_TRUE(last->objects.empty());

  const char* bad[] = {
      "<ListBucketResult><Contents><Key>k</Key><Size>-1</Size></Contents></ListBucketResult>",
      "<ListBucketResult><Contents><Key>k</Key><Size>12x</Size></Contents></ListBucketResult>",
      "<ListBucketResult><Contents>",
      "<Error><Code>AccessDenied</Code></Error>",
      "",
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(backend::ParseListPage(b).ok());
  }
}

TEST(S3XML, ErrorDocument) {
  backend::S3ErrorDoc doc = backend::ParseErrorDoc(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>NoSuchBucket</Code>"
      "<Message>The specified bucket does not exist</Message><BucketName>b</BucketName>"
      "<RequestId>tx1</RequestId></Error>");
  EXPECT_EQ(doc.code, "NoSuchBucket");
  EXPECT_EQ(doc.message, "The specified bucket does not exist");
  EXPECT_EQ(backend::ParseErrorDoc("").code, "");
  EXPECT_EQ(backend::ParseErrorDoc("<html>Bad Gateway").code, "");
  EXPECT_EQ(backend::ParseErrorDoc("<Other><Code>X</Code></Other>").code, "");
}

// Time that passes only when the retry layer sleeps.
class FakeClock final : public backend::RetryClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return now_; }
  void Sleep(std::chrono::milliseconds d) override {
    waits.push_back(d);
    now_ += d;
  }
  double Random() override { return random; }

  double random = 0.5;
  std::vector<std::chrono::milliseconds> waits;

 private:
  std::chrono::steady_clock::time_point now_{};
};

struct RetryRun {
  int attempts = 0;
  std::vector<std::string> reports;
  base::Error err;
};

// Runs Retry with attempts that fail with `fails[i]` (success once they run
// out).
RetryRun runRetry(backend::RetryPolicy p, FakeClock& clock, const std::vector<base::Error>& fails) {
  RetryRun run;
  p.clock = &clock;
  p.report = [&](const std::string& line) { run.reports.push_back(line); };
  run.err = backend::Retry(p, "PUT http://h/b/k", [&]() -> base::Error {
    const size_t i = static_cast<size_t>(run.attempts++);
    return i < fails.size() ? fails[i] : base::Error();
  });
  return run;
}

TEST(Retry, TransientFailuresAreRetriedWithBackoff) {
  FakeClock clock;
  clock.random = 0.999;
  const base::Error slow = backend::TransientError("PUT http://h/b/k: 503 SlowDown");
  RetryRun run = runRetry({}, clock, {slow, slow, slow});
  EXPECT_FALSE(run.err) << run.err.text();
  EXPECT_EQ(run.attempts, 4);
  ASSERT_EQ(run.reports.size(), 3u);
  EXPECT_NE(run.reports[0].find("retrying PUT http://h/b/k"), std::string::npos) << run.reports[0];
  EXPECT_NE(run.reports[0].find("503 SlowDown"), std::string::npos);
  EXPECT_NE(run.reports[0].find("attempt 1 of 10"), std::string::npos);
  ASSERT_EQ(clock.waits.size(), 3u);
  // Doubling from half a second, each wait near the top of its range.
  EXPECT_NEAR(clock.waits[0].count(), 500, 1);
  EXPECT_NEAR(clock.waits[1].count(), 1000, 1);
  EXPECT_NEAR(clock.waits[2].count(), 2000, 1);

  // With the lowest draw each wait is half its ceiling.
  FakeClock low;
  low.random = 0.0;
  runRetry({}, low, {slow, slow});
  ASSERT_EQ(low.waits.size(), 2u);
  EXPECT_EQ(low.waits[0].count(), 250);
  EXPECT_EQ(low.waits[1].count(), 500);
}

TEST(Retry, RefusalsAreNotRetried) {
  FakeClock clock;
  const base::Error denied = base::Error::New("GET http://h/b/k: 403 SignatureDoesNotMatch");
  RetryRun run = runRetry({}, clock, {denied});
  EXPECT_EQ(run.err, denied);
  EXPECT_EQ(run.attempts, 1);
  EXPECT_TRUE(run.reports.empty());
  EXPECT_TRUE(clock.waits.empty());
}

TEST(Retry, BoundedInAttemptsAndTotalTime) {
  const base::Error reset = backend::TransientError("GET http://h/b/k: Connection reset by peer");
  const std::vector<base::Error> always(100, reset);

  FakeClock clock;
  clock.random = 0.999;
  RetryRun run = runRetry({}, clock, always);
  EXPECT_EQ(run.err, reset);
  EXPECT_EQ(run.attempts, 10);
  EXPECT_EQ(run.reports.size(), 9u);
  std::chrono::milliseconds total{0};
  for (auto w : clock.waits) {
    EXPECT_LE(w.count(), 60'000);
    total += w;
  }
  EXPECT_LE(total.count(), 15 * 60'000);
  EXPECT_EQ(clock.waits.back().count() / 1000, 59);  // the ceiling reached its cap

  // A tight total bound ends the attempts before their count does: no wait
  // that would end past it is begun.
  backend::RetryPolicy p;
  p.max_total = std::chrono::milliseconds(4000);
  FakeClock tight;
  tight.random = 0.999;
  RetryRun short_run = runRetry(p, tight, always);
  EXPECT_EQ(short_run.err, reset);
  EXPECT_EQ(short_run.attempts, 4);  // waits of 0.5 + 1 + 2 s; the next, 4 s, would pass 4 s
  std::chrono::milliseconds spent{0};
  for (auto w : tight.waits) spent += w;
  EXPECT_LE(spent.count(), 4000);

  const int64_t ceilings[] = {500, 1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
  for (int n = 1; n <= 9; n++) EXPECT_EQ(backend::BackoffCeiling({}, n).count(), ceilings[n - 1]) << n;
}

}  // namespace
