// The real-component support of the S3 tests: the Ceph cluster and its
// gateway, the relay's pass-through and each of its faults as a client
// sees them, gateways stopped and started again, and copies of a prefix
// made without pelmar.
// Label: ceph
// Label: concurrent
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/ceph_harness.h"
#include "tests/test_util.h"

namespace cephharness {
namespace {

using httprelay::Share;

// A suite of its own, so the bucket names made in SetUp begin with "t-cephharnesstest-".
class CephHarnessTest : public CephTest {};

// Talks to the gateway directly, with no relay between, so a failure here points at the cluster or
// the client and should be looked at before those of the relay tests.
TEST_F(CephHarnessTest, GatewayStoresListsAndChecksSignatures) {
  ASSERT_EQ("", s3().MakeBucket(bucket()));
  const std::string big = testutil::RandomBytes(3 << 20, 1);
  ASSERT_EQ("", s3().Put(bucket(), "repo/config", "hello"));
  ASSERT_EQ("", s3().Put(bucket(), "repo/data/ab/abcd", big));
  // Lies outside "repo/" and must not show up in the listing below.
  ASSERT_EQ("", s3().Put(bucket(), "other/x", "y"));

  auto got = s3().Request("GET", "/" + bucket() + "/repo/data/ab/abcd");
  EXPECT_EQ(200, got.http) << got.error;
  EXPECT_TRUE(got.body == big) << "GET gave " << got.body.size() << " bytes";
  EXPECT_EQ(404, s3().Request("HEAD", "/" + bucket() + "/repo/missing").http);

  std::string err;
  // Compares the whole vector, so an extra key or another order fails as well. S3 lists keys in
  // byte order, which puts "config" before "data".
  EXPECT_EQ((std::vector<std::string>{"repo/config", "repo/data/ab/abcd"}), s3().List(bucket(), "repo/", &err));
  EXPECT_EQ("", err);

  // The gateway checks what it is sent: a wrong secret is refused, so the
  // relay tests below show that signatures survive the relay.
  testsupport::S3Tool wrong(cluster().endpoint(), cluster().access_key(), cluster().secret_key() + "x",
                            tmp() / "wrong");
  auto refused = wrong.Request("GET", "/" + bucket() + "/repo/config");
  EXPECT_EQ(403, refused.http);
  // The status alone would not do: other refusals are 403 too, and only the code in the body shows
  // that the signature was the reason.
  EXPECT_NE(std::string::npos, refused.body.find("SignatureDoesNotMatch")) << refused.body;
}

TEST_F(CephHarnessTest, PrefixCopiesToDirectoryAndBack) {
  ASSERT_EQ("", s3().MakeBucket(bucket()));
  const std::string blob = testutil::RandomBytes(100000, 2);
  ASSERT_EQ("", s3().Put(bucket(), "repo/version", "2\n"));
  ASSERT_EQ("", s3().Put(bucket(), "repo/data/0f/0f00", blob));
  ASSERT_EQ("", s3().Put(bucket(), "repo/keys/k1", "key"));
  // Begins with the same letters as the prefix "repo" but is not below "repo/". A copy that
  // matched bare strings would fetch it too.
  ASSERT_EQ("", s3().Put(bucket(), "repository-next-door/version", "not ours"));

  const std::string local = tmp() / "local";
  ASSERT_EQ("", s3().Download(bucket(), "repo", local));
  EXPECT_EQ("2\n", testutil::ReadFile(local + "/version"));
  EXPECT_TRUE(testutil::ReadFile(local + "/data/0f/0f00") == blob);
  EXPECT_EQ("key", testutil::ReadFile(local + "/keys/k1"));
  // The neighbour must not have come along, and "version" must be a plain file directly in the
  // directory, not one nested in a directory named after itself.
  EXPECT_FALSE(testutil::Exists(tmp() / "local/repository-next-door"));
  EXPECT_FALSE(testutil::Exists(tmp() / "local/version/version"));

  // Read-only files, as a local repository has them, go up as well.
  ASSERT_EQ(0, chmod((local + "/data/0f/0f00").c_str(), 0400));
  ASSERT_EQ("", s3().Upload(local, bucket(), "copy"));
  std::string err;
  // The new prefix replaces the local directory's path and the subdirectories stay. The exact
  // comparison also shows that nothing besides the three files went up.
  EXPECT_EQ((std::vector<std::string>{"copy/data/0f/0f00", "copy/keys/k1", "copy/version"}),
            s3().List(bucket(), "copy/", &err));
  auto got = s3().Request("GET", "/" + bucket() + "/copy/data/0f/0f00");
  EXPECT_TRUE(got.body == blob);
}

// A real repository (made by pelmar on a local path) goes up and comes
// back down whole: the copy passes fsck with its snapshot.
TEST_F(CephHarnessTest, RepositoryRoundTripsThroughBucket) {
  const std::string repo = tmp() / "repo", src = tmp() / "src";
  testutil::MakeDirs(src + "/sub");
  testutil::WriteFile(src + "/sub/file", testutil::RandomBytes(300000, 9));
  e2e::InitRepo(repo);
  const std::string id = e2e::Backup(repo, src).id;
  // Stops here when making the repository recorded a failure, as the id would then be of no use to
  // the checks below.
  ASSERT_FALSE(HasFailure());

  ASSERT_EQ("", s3().MakeBucket(bucket()));
  ASSERT_EQ("", UploadRepository(repo, "up"));
  std::string err;
  const auto keys = s3().List(bucket(), "up/", &err);
  EXPECT_NE(keys.end(), std::find(keys.begin(), keys.end(), "up/version"));
  EXPECT_NE(keys.end(), std::find(keys.begin(), keys.end(), "up/snapshots/" + id));

  const std::string copy = tmp() / "copy";
  ASSERT_EQ("", DownloadRepository("up", copy));
  // Uses e2e::Pelmar and not the fixture's Pelmar: the copy is a local path and is opened without
  // the S3 keys.
  testutil::RunResult fsck = e2e::Pelmar(copy, {"fsck", "all"});
  EXPECT_EQ(0, fsck.status) << fsck.out << fsck.err;
  testutil::RunResult snaps = e2e::Pelmar(copy, {"snapshots"});
  // The object in the bucket was looked up by the full id; in the printed list the first eight
  // characters are enough.
  EXPECT_NE(std::string::npos, snaps.out.find(id.substr(0, 8))) << snaps.out;
}

TEST_F(CephHarnessTest, RelayPassesSignedRequestsThroughOnKeptConnections) {
  // Signed for the relay's host:port; the gateway accepts them as they are.
  const std::string via = relay().endpoint();
  const std::string big = testutil::RandomBytes(3 << 20, 3);  // curl sends it after "100 Continue"
  // Makes the bucket with a plain signed PUT through the relay instead of MakeBucket, so that this
  // request takes the tested path too.
  EXPECT_EQ(200, s3().RequestVia(via, "PUT", "/" + bucket()).http);
  auto put = s3().RequestVia(via, "PUT", "/" + bucket() + "/big", big);
  EXPECT_EQ(200, put.http) << put.error << put.body;
  auto head = s3().RequestVia(via, "HEAD", "/" + bucket() + "/big");
  EXPECT_EQ(200, head.http) << head.error;
  auto got = s3().RequestVia(via, "GET", "/" + bucket() + "/big");
  EXPECT_EQ(200, got.http) << got.error;
  EXPECT_TRUE(got.body == big) << "GET through the relay gave " << got.body.size() << " bytes";
  // An error answer of the gateway has to come through unchanged as well.
  EXPECT_EQ(404, s3().RequestVia(via, "GET", "/" + bucket() + "/none").http);

  // s3cmd keeps its connection: several requests on one.
  const std::string dir = tmp() / "up";
  testutil::MakeDirs(dir + "/d");
  for (int i = 0; i < 6; i++) testutil::WriteFile(dir + "/d/f" + std::to_string(i), std::to_string(i));
  testsupport::S3Tool through(via, cluster().access_key(), cluster().secret_key(), tmp() / "through");
  // Taken just before the upload, so that the differences below leave out the single requests made
  // above.
  const auto before = relay().counters();
  ASSERT_EQ("", through.Upload(dir, bucket(), "kept"));
  const auto after = relay().counters();
  EXPECT_GE(after.requests - before.requests, 6u);
  // Fewer new connections than new requests means that at least one connection carried several.
  // Six files need six requests or more, so one connection for each request would fail here.
  EXPECT_LT(after.connections - before.connections, after.requests - before.requests);
  // These two checks use the totals, not the differences: since the relay was started, each
  // request was forwarded and no fault was injected.
  EXPECT_EQ(after.requests, after.forwarded);
  EXPECT_EQ(0u, after.slow_downs + after.response_resets + after.request_resets + after.delayed);
  std::string err;
  // Asks the gateway directly, so the objects are known to be stored and not merely acknowledged
  // by the relay.
  EXPECT_EQ(6u, s3().List(bucket(), "kept/", &err).size()) << err;
}

TEST_F(CephHarnessTest, RelayAnswersSlowDownToEveryNthRequest) {
  ASSERT_EQ("", s3().MakeBucket(bucket()));
  ASSERT_EQ("", s3().Put(bucket(), "k", "v"));
  // Every second request is refused, beginning with the second: of the four GETs below, numbers 2
  // and 4 get 503.
  relay().SetSlowDown(Share::Every(2));
  std::vector<int> statuses;
  std::string slow_body;
  for (int i = 0; i < 4; i++) {
    auto r = s3().RequestVia(relay().endpoint(), "GET", "/" + bucket() + "/k");
    statuses.push_back(r.http);
    if (r.http == 503) slow_body = r.body;
  }
  EXPECT_EQ((std::vector<int>{200, 503, 200, 503}), statuses);
  EXPECT_NE(std::string::npos, slow_body.find("<Code>SlowDown</Code>")) << slow_body;
  EXPECT_EQ(2u, relay().counters().slow_downs);

  // An upload that waits for "100 Continue" gets it from the relay, which
  // then throws the body away.
  relay().SetSlowDown(Share::Every(1).Only("PUT").AtMost(1));
  auto put = s3().RequestVia(relay().endpoint(), "PUT", "/" + bucket() + "/big", testutil::RandomBytes(3 << 20, 8));
  EXPECT_EQ(503, put.http) << put.error;
  EXPECT_NE(std::string::npos, put.body.find("<Code>SlowDown</Code>")) << put.body;
  // Goes round the relay, to show that the refused upload never reached the store.
  EXPECT_EQ(404, s3().Request("HEAD", "/" + bucket() + "/big").http);

  // A client that retries gets everything through, request bodies thrown
  // away by the relay and the connection kept.
  relay().SetSlowDown(Share::Every(3).Only("PUT").AtMost(1));
  // Of the eight uploads, one is refused once; s3cmd has to send it again for all eight objects to
  // arrive.
  const std::string dir = tmp() / "up";
  testutil::MakeDirs(dir);
  for (int i = 0; i < 8; i++) testutil::WriteFile(dir + "/f" + std::to_string(i), testutil::RandomBytes(5000, i));
  testsupport::S3Tool through(relay().endpoint(), cluster().access_key(), cluster().secret_key(), tmp() / "through");
  ASSERT_EQ("", through.Upload(dir, bucket(), "retried"));
  // The counters run on when a new fault is set: 2 from the GETs, 1 from the single PUT and 1 from
  // this upload make 4.
  EXPECT_EQ(4u, relay().counters().slow_downs);
  std::string err;
  EXPECT_EQ(8u, s3().List(bucket(), "retried/", &err).size()) << err;
}

TEST_F(CephHarnessTest, RelayResetsInsideBodies) {
  ASSERT_EQ("", s3().MakeBucket(bucket()));
  const std::string big = testutil::RandomBytes(1 << 20, 4);
  ASSERT_EQ("", s3().Put(bucket(), "big", big));

  // AtMost(1) uses the fault up on the first GET, so the second one below passes without the relay
  // being set up again.
  relay().SetResetInResponse(Share::Every(1).AtMost(1));
  auto cut = s3().RequestVia(relay().endpoint(), "GET", "/" + bucket() + "/big");
  // Checks curl's exit code, not the HTTP status: a reset inside the body comes after the status
  // line, which may already have said 200.
  EXPECT_NE(0, cut.curl_exit);
  EXPECT_NE(std::string::npos, cut.error.find("reset")) << cut.error;
  // Fewer bytes than the 1 MiB sent show that the cut came before the end of the body.
  EXPECT_LT(cut.body.size(), big.size());
  EXPECT_EQ(1u, relay().counters().response_resets);
  auto again = s3().RequestVia(relay().endpoint(), "GET", "/" + bucket() + "/big");
  EXPECT_EQ(200, again.http);
  EXPECT_TRUE(again.body == big);

  // An upload cut in the middle leaves no object behind.
  relay().SetResetInRequest(Share::Every(1).Only("PUT"));
  auto up = s3().RequestVia(relay().endpoint(), "PUT", "/" + bucket() + "/half", big);
  EXPECT_NE(0, up.curl_exit);
  EXPECT_NE(200, up.http);
  EXPECT_EQ(1u, relay().counters().request_resets);
  // HEAD goes straight to the gateway. A 404 shows that the partial body was not kept as a shorter
  // object.
  EXPECT_EQ(404, s3().Request("HEAD", "/" + bucket() + "/half").http);
}

TEST_F(CephHarnessTest, RelayDelaysReplies) {
  ASSERT_EQ("", s3().MakeBucket(bucket()));
  ASSERT_EQ("", s3().Put(bucket(), "k", "v"));
  relay().SetDelay(std::chrono::milliseconds(300));
  auto r = s3().RequestVia(relay().endpoint(), "GET", "/" + bucket() + "/k");
  EXPECT_EQ(200, r.http);
  EXPECT_EQ("v", r.body);
  // Only a lower bound: 300 ms is the delay asked for, and a busy machine may add any amount to
  // it.
  EXPECT_GE(r.seconds, 0.3);
  // The bucket and the object were made directly on the gateway, so the GET is the one request the
  // relay saw.
  EXPECT_EQ(1u, relay().counters().delayed);
}

TEST_F(CephHarnessTest, PrivateGatewayStopsAndComesBackWithItsObjects) {
  const std::string gw = PrivateEndpoint();
  // PrivateEndpoint returns a string even when the gateway did not start and reports that as a
  // test failure, so it has to be checked for here.
  ASSERT_FALSE(HasFailure());
  testsupport::S3Tool priv(gw, cluster().access_key(), cluster().secret_key(), tmp() / "priv");
  ASSERT_EQ("", priv.MakeBucket(bucket()));
  const std::string data = testutil::RandomBytes(200000, 5);
  ASSERT_EQ("", priv.Put(bucket(), "repo/data/00/kept", data));
  std::string err;
  // The fixture's relay leads to the shared gateway, so this test needs another one in front of
  // the private gateway. Its port is whatever follows the last colon of the endpoint.
  auto relay_to_priv = httprelay::HttpRelay::Start("127.0.0.1", std::stoi(gw.substr(gw.rfind(':') + 1)), &err);
  ASSERT_NE(nullptr, relay_to_priv) << err;

  ASSERT_EQ("", StopPrivateGateway());
  auto refused = priv.Request("GET", "/" + bucket() + "/repo/data/00/kept");
  // 0 stands for no HTTP answer at all, as opposed to an error status from a gateway that is still
  // running.
  EXPECT_EQ(0, refused.http);
  EXPECT_EQ(7, refused.curl_exit) << refused.error;  // could not connect
  auto via = priv.RequestVia(relay_to_priv->endpoint(), "GET", "/" + bucket() + "/repo/data/00/kept");
  EXPECT_EQ(0, via.http);
  // Unlike the direct request, this one does connect, as the relay is still listening. The relay
  // then fails to reach the gateway, and the client sees a reset instead of a refused connection.
  EXPECT_NE(std::string::npos, via.error.find("reset")) << via.error;
  EXPECT_EQ(1u, relay_to_priv->counters().upstream_failures);
  // The shared gateway does not notice.
  EXPECT_EQ(200, s3().Request("GET", "/" + bucket() + "/repo/data/00/kept").http);

  ASSERT_EQ("", StartPrivateGateway());
  // The name is already set, so this call starts nothing and only reads the port again. It must be
  // the old one, because both priv and relay_to_priv were given it before the stop.
  EXPECT_EQ(gw, PrivateEndpoint());
  auto back = priv.Request("GET", "/" + bucket() + "/repo/data/00/kept");
  EXPECT_EQ(200, back.http) << back.error;
  EXPECT_TRUE(back.body == data);
  // The same relay works again without being restarted, so an earlier failure to reach the gateway
  // does not stick.
  EXPECT_EQ(200, priv.RequestVia(relay_to_priv->endpoint(), "GET", "/" + bucket() + "/repo/data/00/kept").http);
}

}  // namespace
}  // namespace cephharness
