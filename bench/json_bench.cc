// Speed of the JSON reader on blob-list records, the largest JSON objects the
// program reads ({"id":"<64 hex>","size":N,"sid":"<64 hex>","ssize":N}),
// including the per-record work of decoding both IDs from hex. Also the
// writer on the same records for comparison.

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"

namespace {

constexpr int kRecords = 20000;

struct Record {
  std::array<uint8_t, 32> id;
  uint64_t size;
  std::array<uint8_t, 32> sid;
  uint64_t ssize;
};

std::vector<Record> MakeRecords() {
  std::mt19937_64 rng(1);
  std::vector<Record> records(kRecords);
  for (auto& r : records) {
    for (auto& b : r.id) b = static_cast<uint8_t>(rng());
    for (auto& b : r.sid) b = static_cast<uint8_t>(rng());
    r.size = 524288 + rng() % (8 << 20);
    r.ssize = r.size + 48;
  }
  return records;
}

std::string Encode(const std::vector<Record>& records) {
  base::JsonWriter w;
  w.BeginArray();
  for (const auto& r : records) {
    w.BeginObject();
    w.Key("id");
    w.String(base::HexEncode(std::string_view(reinterpret_cast<const char*>(r.id.data()), 32)));
    w.Key("size");
    w.Uint(r.size);
    w.Key("sid");
    w.String(base::HexEncode(std::string_view(reinterpret_cast<const char*>(r.sid.data()), 32)));
    w.Key("ssize");
    w.Uint(r.ssize);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

// Hex digit values, -1 for anything else.
constexpr std::array<int8_t, 256> MakeHexTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<int8_t>(c - 'A' + 10);
  return t;
}
constexpr std::array<int8_t, 256> kHex = MakeHexTable();

// Table lookups without a branch per digit: random hex digits defeat the
// branch predictor, which otherwise costs more than all the JSON parsing.
bool DecodeID(const std::string& hex, std::array<uint8_t, 32>* out) {
  if (hex.size() != 64) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(hex.data());
  int bad = 0;
  for (size_t i = 0; i < 32; ++i) {
    const int hi = kHex[p[2 * i]];
    const int lo = kHex[p[2 * i + 1]];
    bad |= hi | lo;
    (*out)[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return bad >= 0;
}

// The same through the shared helper, for comparison.
bool DecodeIDShared(const std::string& hex, std::array<uint8_t, 32>* out) {
  std::string bytes, err;
  if (!base::HexDecode(hex, &bytes, &err) || bytes.size() != 32) return false;
  std::memcpy(out->data(), bytes.data(), 32);
  return true;
}

// What the blob list's decoder does: the records into a vector, unknown keys
// skipped, IDs checked and decoded.
template <bool (*decode_id)(const std::string&, std::array<uint8_t, 32>*)>
bool Decode(std::string_view json, std::vector<Record>* out) {
  out->clear();
  base::JsonReader r(json);
  std::string key, text;
  if (r.BeginArray()) {
    while (r.NextElement()) {
      Record rec{};
      if (!r.BeginObject()) break;
      while (r.NextKey(&key)) {
        if (key == "id") {
          if (r.ReadString(&text) && !decode_id(text, &rec.id)) r.Fail("invalid id");
        } else if (key == "size") {
          r.ReadUint64(&rec.size);
        } else if (key == "sid") {
          if (r.ReadString(&text) && !decode_id(text, &rec.sid)) r.Fail("invalid sid");
        } else if (key == "ssize") {
          r.ReadUint64(&rec.ssize);
        } else {
          r.Skip();
        }
      }
      out->push_back(rec);
    }
  }
  return r.Finish().ok();
}

const std::vector<Record>& Records() {
  static const std::vector<Record> records = MakeRecords();
  return records;
}

const std::string& Text() {
  static const std::string text = Encode(Records());
  return text;
}

template <bool (*decode_id)(const std::string&, std::array<uint8_t, 32>*)>
void BM_DecodeBlobList(benchmark::State& state) {
  std::vector<Record> out;
  out.reserve(kRecords);
  for (auto _ : state) {
    if (!Decode<decode_id>(Text(), &out)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(Text().size()));
}
BENCHMARK(BM_DecodeBlobList<DecodeID>)->Name("BM_DecodeBlobList")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeBlobList<DecodeIDShared>)
    ->Name("BM_DecodeBlobList/HexDecode")
    ->Unit(benchmark::kMillisecond);

// The reader alone: IDs read as strings but not decoded.
bool NoDecode(const std::string& hex, std::array<uint8_t, 32>*) { return hex.size() == 64; }
BENCHMARK(BM_DecodeBlobList<NoDecode>)
    ->Name("BM_DecodeBlobList/ReaderOnly")
    ->Unit(benchmark::kMillisecond);

void BM_EncodeBlobList(benchmark::State& state) {
  for (auto _ : state) {
    std::string s = Encode(Records());
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(Text().size()));
}
BENCHMARK(BM_EncodeBlobList)->Unit(benchmark::kMillisecond);

// A plain figure in decimal megabytes per second, the best of several runs.
void PrintDecodeRate() {
  std::vector<Record> out;
  out.reserve(kRecords);
  if (!Decode<DecodeID>(Text(), &out) || out.size() != Records().size() ||
      out.back().ssize != Records().back().ssize || out.front().id != Records().front().id) {
    std::printf("blob list decode: WRONG RESULT\n");
    return;
  }
  double best = 1e30;
  for (int run = 0; run < 20; ++run) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
      Decode<DecodeID>(Text(), &out);
      benchmark::DoNotOptimize(out.data());
    }
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
    best = std::min(best, d.count() / 10);
  }
  std::printf("blob list decode: %d records, %zu bytes of JSON, %.1f MB/s (target 300 MB/s)\n",
              kRecords, Text().size(), static_cast<double>(Text().size()) / best / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintDecodeRate();
  return 0;
}
