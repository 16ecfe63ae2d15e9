/*
 * Checks the asset table from the generator to the lookup. A lookup hashes the path to a slot,
 * compares the path stored there and decompresses that record's Brotli stream. For the table
 * generated from the fixture folder, the expected values come from walking the folder and
 * recomputing the hash here, so the lookup is not tested against itself. Small tables built by
 * hand cover damaged and empty input, and the last tests call the generator's functions and run
 * its program as a child process on temporary folders.
 */
#include "context/asset_table.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "generate.hpp"

namespace tavrine {

// Declared outside the unnamed namespace on purpose: inside it, this would name a different
// function with internal linkage and no definition.
const AssetTable& fixture_assets();

namespace {

namespace fs = std::filesystem;

fs::path fixture_dir() { return fs::path(TAVRINE_FIXTURE_DIR) / "assets"; }

// Reads the raw bytes, whitespace and line ends included. A file that cannot be opened gives an
// empty vector, not an error, so an empty result alone does not prove that the file exists.
std::vector<uint8_t> read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct DiskFile {
  std::string path;  // "/" + relative path
  std::vector<uint8_t> bytes;
};

// The fixture as the disk has it, walked here independently of asset-gen.
std::vector<DiskFile> fixture_files() {
  std::vector<DiskFile> files;
  for (const auto& e : fs::recursive_directory_iterator(fixture_dir())) {
    // The recursive walk also yields the folders themselves, which have no record in the table.
    if (!e.is_regular_file()) continue;
    files.push_back(
        {"/" + e.path().lexically_relative(fixture_dir()).string(), read_bytes(e.path())});
  }
  // Directory order is unspecified. Sorting by path gives a stable list, and the script hash test
  // depends on exactly this order.
  std::sort(files.begin(), files.end(),
            [](const DiskFile& a, const DiskFile& b) { return a.path < b.path; });
  return files;
}

// Only a view: the text must outlive the span.
std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The product alone repeats every 256 bytes, so i >> 9 shifts the pattern by one with each
// 512-byte block: byte 0 is 0 and byte 512 is 1. Neighbouring blocks therefore differ, and a
// swapped or doubled block shows up.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  return v;
}

uint32_t record_count(const AssetTable& t) {
  return static_cast<uint32_t>(t.path_map.records.size());
}

// Searches by comparing paths and never hashes, so a test can find a record's slot without relying
// on asset_index.
std::optional<uint32_t> slot_of(const AssetTable& t, std::string_view path) {
  for (uint32_t i = 0; i < record_count(t); ++i) {
    if (t.path_map.records[i].path == path) return i;
  }
  return std::nullopt;
}

// --- the generated fixture table ----------------------------------------------

TEST(AssetTable, EveryStoredPathHashesToItsOwnSlot) {
  const PathMap& map = fixture_assets().path_map;
  const size_t n = map.records.size();
  ASSERT_EQ(n, fixture_files().size());
  // One displacement pair for every five paths, rounded up: 21 paths need (21 + 4) / 5 = 5 pairs.
  EXPECT_EQ(map.displacements.size(), (n + 4) / 5);

  std::set<uint64_t> slots;
  for (size_t i = 0; i < n; ++i) {
    const std::string_view path = map.records[i].path;
    SCOPED_TRACE(std::string(path));
    // The placement worked out from the hash definition, not through the table code.
    const SipHash128 h = siphash128(kSip13, 0, map.hash_key, path);
    // One hash supplies three numbers: the high half of h1 chooses the displacement pair, the low
    // half of h1 is f1 and the low half of h2 is f2.
    const uint64_t g = h.h1 >> 32, f1 = h.h1 & 0xffffffffu, f2 = h.h2 & 0xffffffffu;
    const Displacement d = map.displacements[g % map.displacements.size()];
    // The mask gives the same result as 32-bit arithmetic that wraps, and it must come before the
    // modulo. With d1 = 1, d2 = 3, f1 = 10, f2 = 4 and n = 7 the slot is 17 % 7 = 3.
    const uint64_t slot = ((d.d2 + d.d1 * f1 + f2) & 0xffffffffu) % n;
    EXPECT_EQ(slot, i);
    EXPECT_EQ(asset_index(map, path), i);
    slots.insert(slot);
  }
  // n paths on n different slots means that no slot is shared and none is left empty.
  EXPECT_EQ(slots.size(), n);
}

TEST(AssetTable, EveryFileComesBackByteForByte) {
  const AssetTable& table = fixture_assets();
  for (const DiskFile& f : fixture_files()) {
    SCOPED_TRACE(f.path);
    const auto body = lookup_asset(table, f.path);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, f.bytes);
  }
}

TEST(AssetTable, PathsNotStoredAreAbsent) {
  const AssetTable& table = fixture_assets();
  // Near misses: changed letter case, a missing leading slash, an added trailing one, a shortened
  // name. The lookup is exact; falling back to "/index.html" is the job of serve_asset, not of the
  // table.
  for (const char* path :
       {"/HUD.html", "/Index.html", "/assets/WEBVIEWWINDOW-X_1_.js", "/assets/settings-Hk2LmN0p.js",
        "/LOGO-MARK.PNG", "index.html", "/index.html/", "/index.htm", "/", ""}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(lookup_asset(table, path).has_value());
  }
}

// Every miss lands on some record's slot; the path comparison must turn it away,
// whether the intruder has the same length or merely starts the same.
TEST(AssetTable, AForeignPathOnARecordsSlotIsAbsent) {
  const AssetTable& table = fixture_assets();
  const std::string target = "/index.html";
  const auto target_slot = slot_of(table, target);
  ASSERT_TRUE(target_slot.has_value());

  std::string same_length, longer;
  // With n records roughly one candidate in n hits the wanted slot, so both strings turn up early.
  // The limit only keeps a broken hash from looping forever.
  for (int i = 0; (same_length.empty() || longer.empty()) && i < 1000000; ++i) {
    char buf[16];
    // "/p" and nine digits make 11 characters, the length of "/index.html", so a comparison of
    // lengths alone would let this path through.
    std::snprintf(buf, sizeof buf, "/p%09d", i);
    if (same_length.empty() && asset_index(table.path_map, buf) == target_slot) same_length = buf;
    // Starts with the whole stored path, so a comparison that stops at the stored length would
    // accept it.
    const std::string extended = target + std::to_string(i);
    if (longer.empty() && asset_index(table.path_map, extended) == target_slot) longer = extended;
  }
  ASSERT_EQ(same_length.size(), target.size());
  ASSERT_FALSE(longer.empty());
  EXPECT_FALSE(lookup_asset(table, same_length).has_value()) << same_length;
  EXPECT_FALSE(lookup_asset(table, longer).has_value()) << longer;
}

TEST(AssetTable, ScriptHashesCoverEveryScriptInPathOrder) {
  const AssetTable& table = fixture_assets();
  std::vector<std::string> expected;
  for (const DiskFile& f : fixture_files()) {
    if (!f.path.ends_with(".js")) continue;
    std::string text(f.bytes.begin(), f.bytes.end());
    // Erases only the CR of each pair, so "a\r\nb" is hashed as "a\nb". The search starts again
    // from the front until no pair is left.
    for (size_t p; (p = text.find("\r\n")) != std::string::npos;) text.erase(p, 1);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    // A 32-byte digest becomes 44 base64 characters, which fit in the buffer with the terminating
    // zero.
    char b64[64];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    expected.push_back(std::string("'sha256-") + b64 + "'");
  }
  ASSERT_EQ(table.script_hashes.size(), expected.size());
  std::vector<std::string> got;
  for (const ScriptHash& h : table.script_hashes) {
    EXPECT_EQ(h.kind, 0);
    // One quote, the seven characters of "sha256-", 44 of base64 and the closing quote: 1 + 7 + 44
    // + 1 = 53.
    EXPECT_EQ(h.text.size(), 53u);
    got.emplace_back(h.text);
  }
  EXPECT_EQ(got, expected);

  // Worked out with sed 's/\r$//' | sha256sum: the CR LF pairs go, the lone CR stays.
  EXPECT_NE(
      std::find(got.begin(), got.end(), "'sha256-+r0ZPkscV/YFWwGPIh4dRUBrQ6SwJ9Zhl9hNBJDjT9k='"),
      got.end());
  EXPECT_NE(
      std::find(got.begin(), got.end(), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='"),
      got.end());

  EXPECT_TRUE(table.page_hashes.displacements.empty());
  EXPECT_TRUE(table.page_hashes.entries.empty());
}

TEST(AssetTable, StreamsDeclareA22BitWindowAndStoreWhatDoesNotCompress) {
  const AssetTable& table = fixture_assets();
  for (const AssetRecord& r : table.path_map.records) {
    SCOPED_TRACE(std::string(r.path));
    ASSERT_FALSE(r.data.empty());
    EXPECT_EQ(r.data[0] & 0x0f, 0x0b);  // WBITS 22
  }

  // Random bytes: one uncompressed meta-block, then the empty last one. The
  // header bits: WBITS 1011, ISLAST 0, MNIBBLES 00 (four), MLEN - 1 = 1023,
  // ISUNCOMPRESSED 1.
  const auto noise = read_bytes(fixture_dir() / "noise.bin");
  ASSERT_EQ(noise.size(), 1024u);
  const AssetRecord& stored = table.path_map.records[*slot_of(table, "/noise.bin")];
  const std::vector<uint8_t> head(stored.data.begin(), stored.data.begin() + 3);
  // Brotli fills each byte from the lowest bit. WBITS, ISLAST and MNIBBLES take seven bits, so the
  // first byte ends with the lowest bit of 1023: 0x0b + 0x80 = 0x8b. The other fifteen length bits
  // hold 511, which gives 0xff and then 0x01, and ISUNCOMPRESSED as the top bit makes the last
  // byte 0x81.
  EXPECT_EQ(head, (std::vector<uint8_t>{0x8b, 0xff, 0x81}));
  // Three header bytes in front and one closing byte behind the data.
  ASSERT_EQ(stored.data.size(), noise.size() + 4);
  EXPECT_TRUE(std::equal(noise.begin(), noise.end(), stored.data.begin() + 3));
  // Two set bits: ISLAST, and the flag that says the last meta-block is empty.
  EXPECT_EQ(stored.data.back(), 0x03);

  const AssetRecord& empty = table.path_map.records[*slot_of(table, "/assets/empty-Zz000000.js")];
  // An empty file needs no data block: 0x0b for the window and 0x30 for the same two closing bits,
  // all in one byte.
  EXPECT_EQ(std::vector<uint8_t>(empty.data.begin(), empty.data.end()), std::vector<uint8_t>{0x3b});

  for (const char* path :
       {"/settings.html", "/assets/main-Lp9oKi8u.css", "/assets/window-Qm3vT9aZ.js"}) {
    SCOPED_TRACE(path);
    const AssetRecord& r = table.path_map.records[*slot_of(table, path)];
    // path + 1 skips the leading slash. With it the path would be absolute, and joining would
    // discard the fixture folder.
    EXPECT_LT(r.data.size(), read_bytes(fixture_dir() / (path + 1)).size());
  }
}

// --- hand-built tables ----------------------------------------------------------

TEST(AssetTable, DamagedStreamsAreAbsent) {
  const std::string good_text = "<!doctype html><p>hello, hello, hello</p>";
  auto good = asset_gen::encode_asset(as_bytes(good_text));
  ASSERT_TRUE(good.ok());
  const std::vector<uint8_t>& g = *good;

  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    bool present;
  };
  // The decoder must not stop at the end of the stream and ignore the rest: a complete stream
  // followed by one more byte counts as damaged.
  std::vector<uint8_t> trailing = g;
  trailing.push_back(0x00);
  const Case cases[] = {
      {"intact", g, true},
      {"truncated", std::vector<uint8_t>(g.begin(), g.end() - 1), false},
      {"followed by a byte", trailing, false},
      {"garbage", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, false},
      {"no bytes", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One record and one pair: every path hashes to slot 0.
    const Displacement pairs[] = {{0, 0}};
    const AssetRecord records[] = {{"/index.html", c.stream}};
    // With a single record the slot is taken modulo 1, so neither the key 7 nor the zero pair
    // affects which record is found. Only the state of the stream decides the outcome.
    const AssetTable table{PathMap{pairs, records, 7}, {}, {}};
    const auto body = lookup_asset(table, "/index.html");
    ASSERT_EQ(body.has_value(), c.present);
    if (c.present) {
      EXPECT_EQ(std::string(body->begin(), body->end()), good_text);
    }
  }
}

// A flush between two halves gives a first meta-block that is compressed and
// not last: nothing tells the decoded size up front, so the output has to grow.
TEST(AssetTable, DecodesAStreamOfSeveralCompressedMetaBlocks) {
  std::string text;
  while (text.size() < 300000) text += "el.textContent = translate(\"hud.listening\");\n";
  const auto input = as_bytes(text);

  BrotliEncoderState* enc = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  ASSERT_NE(enc, nullptr);
  BrotliEncoderSetParameter(enc, BROTLI_PARAM_LGWIN, 22);
  // The library's bound is meant for compression in one go. The flush adds a few bytes of its own,
  // and the extra 64 leave room for them.
  std::vector<uint8_t> stream(BrotliEncoderMaxCompressedSize(input.size()) + 64);
  size_t avail_out = stream.size();
  uint8_t* next_out = stream.data();
  const uint8_t* next_in = input.data();
  size_t avail_in = input.size() / 2;
  // A flush writes out everything fed so far without marking the stream as finished. The encoder
  // moves next_in and next_out forward itself, so the second call carries on where this one
  // stopped.
  bool ok = BrotliEncoderCompressStream(enc, BROTLI_OPERATION_FLUSH, &avail_in, &next_in,
                                        &avail_out, &next_out, nullptr);
  // Subtracting the first half, not halving again, keeps the last byte when the size is odd.
  avail_in = input.size() - input.size() / 2;
  ok = ok && BrotliEncoderCompressStream(enc, BROTLI_OPERATION_FINISH, &avail_in, &next_in,
                                         &avail_out, &next_out, nullptr);
  ok = ok && BrotliEncoderIsFinished(enc);
  // Freed before the assertion, because a fatal failure returns from the test at once and would
  // leak the encoder.
  BrotliEncoderDestroyInstance(enc);
  ASSERT_TRUE(ok);
  stream.resize(static_cast<size_t>(next_out - stream.data()));
  // The window takes the four lowest bits of this byte, so bit 4 is ISLAST.
  ASSERT_EQ((stream[0] >> 4) & 1, 0);  // the first meta-block is not the last

  const auto decoded = decode_brotli(stream);
  ASSERT_TRUE(decoded.has_value());
  // The form with both end iterators also compares the lengths, so a truncated result fails.
  EXPECT_TRUE(std::equal(decoded->begin(), decoded->end(), input.begin(), input.end()));
}

TEST(AssetTable, NoDisplacementsMeansAbsent) {
  const auto stream = asset_gen::stored_brotli_stream(as_bytes("x"));
  const AssetRecord records[] = {{"/index.html", stream}};
  const AssetTable no_pairs{PathMap{{}, records, 0}, {}, {}};
  // The hash picks a pair modulo the number of pairs. With none that would divide by zero, so the
  // lookup has to answer absent before it gets that far.
  EXPECT_FALSE(asset_index(no_pairs.path_map, "/index.html").has_value());
  EXPECT_FALSE(lookup_asset(no_pairs, "/index.html").has_value());
  EXPECT_FALSE(lookup_asset(AssetTable{}, "/index.html").has_value());
}

// --- the generator's pieces -----------------------------------------------------

TEST(StoredStream, DecodesWithTheFewestNibblesAcrossMetaBlockLimits) {
  struct Case {
    size_t size;
    int first_nibbles;  // MNIBBLES of the first meta-block; 0 for none
    size_t overhead;    // stream size minus file size
  };
  // The overhead is the header rounded up to whole bytes plus one closing byte. Four nibbles make
  // 4 + 1 + 2 + 16 + 1 = 24 bits, or 3 bytes, hence 4 in all. Five and six nibbles need 28 and 32
  // bits, both 4 bytes, hence 5. In the last case the second block has no window bits and needs 20
  // bits, 3 bytes: 4 + 3 + 1 = 8.
  const Case cases[] = {
      {0, 0, 1},
      {1, 4, 4},
      {65536, 4, 4},
      {65537, 5, 5},
      {size_t{1} << 20, 5, 5},
      {(size_t{1} << 20) + 1, 6, 5},
      {size_t{1} << 24, 6, 5},
      {(size_t{1} << 24) + 1, 6, 8},  // a second meta-block of one byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::vector<uint8_t> bytes = pattern(c.size);
    const std::vector<uint8_t> stream = asset_gen::stored_brotli_stream(bytes);
    ASSERT_FALSE(stream.empty());
    EXPECT_EQ(stream[0] & 0x0f, 0x0b);
    EXPECT_EQ(stream.size(), c.size + c.overhead);
    if (c.first_nibbles != 0) {
      EXPECT_EQ((stream[0] >> 4) & 1, 0);  // not the last meta-block
      // The two-bit field stores the nibble count minus four: 0 means four, 1 means five, 2 means
      // six. The length is stored as MLEN - 1, so 65536 still fits in four nibbles and 65537 does
      // not.
      EXPECT_EQ(((stream[0] >> 5) & 3) + 4, c.first_nibbles);
    }
    const auto decoded = decode_brotli(stream);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(*decoded == bytes);
  }
}

TEST(PerfectHash, EveryPathGetsItsOwnSlotForManySizes) {
  // Five paths still share one displacement pair and six need a second, so both sides of that step
  // are covered.
  for (size_t n : {1, 2, 5, 6, 21, 100, 400}) {
    SCOPED_TRACE(n);
    std::vector<std::string> paths;
    for (size_t i = 0; i < n; ++i) paths.push_back("/assets/chunk-" + std::to_string(i) + ".js");
    const auto built = asset_gen::build_perfect_hash(paths);
    ASSERT_TRUE(built.ok()) << built.error();
    EXPECT_EQ(built->displacements.size(), (n + 4) / 5);

    // The lookup side must find each path where the generator put it.
    const std::vector<AssetRecord> records(n);
    // The records can stay blank, because asset_index uses only how many there are. It gives a
    // slot for any path; comparing the stored path is left to lookup_asset.
    const PathMap map{built->displacements, records, built->hash_key};
    std::set<uint32_t> slots;
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(asset_index(map, paths[i]), built->index_of[i]) << paths[i];
      slots.insert(built->index_of[i]);
    }
    EXPECT_EQ(slots.size(), n);

    // The key search must be repeatable: the same paths have to give the same key and slots, or
    // the generated source would change from build to build.
    const auto again = asset_gen::build_perfect_hash(paths);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->hash_key, built->hash_key);
    EXPECT_EQ(again->index_of, built->index_of);
  }
}

// --- the asset-gen program ------------------------------------------------------

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place to make the name unique, so it needs a
    // writable buffer and not a temporary or a literal.
    std::string tmpl = (fs::temp_directory_path() / "asset-gen-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The overload with an error code reports a failed removal without throwing, as an exception
    // leaving a destructor would end the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Makes the shell take the path as one word, spaces included. The path itself must not contain a
// single quote.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

struct GenRun {
  int exit_code;
  std::string err;
};

// Runs the generator through the shell and waits for it, so the error file is complete when it is
// read. Each run replaces the contents of err_file. An exit code of -1 stands for a program that
// did not exit normally, for instance one ended by a signal.
GenRun run_asset_gen(const fs::path& input, const fs::path& output, const std::string& symbol,
                     const fs::path& err_file) {
  const std::string cmd = quoted(TAVRINE_ASSET_GEN) + " " + quoted(input) + " " + quoted(output) +
                          " " + symbol + " 2>" + quoted(err_file);
  const int status = std::system(cmd.c_str());
  const auto err = read_bytes(err_file);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::string(err.begin(), err.end())};
}

TEST(AssetGen, SameFolderGivesTheSameBytes) {
  TempDir tmp;
  const fs::path err = tmp.path() / "err";
  ASSERT_EQ(run_asset_gen(fixture_dir(), tmp.path() / "a.cpp", "fixture_assets", err).exit_code, 0);
  ASSERT_EQ(run_asset_gen(fixture_dir(), tmp.path() / "b.cpp", "fixture_assets", err).exit_code, 0);

  // A copy made in reverse order, so the folder lists its entries differently.
  const fs::path copy = tmp.path() / "copy";
  auto files = fixture_files();
  std::reverse(files.begin(), files.end());
  for (const DiskFile& f : files) {
    // Without its leading slash the path is relative; an absolute one would replace the copy
    // folder instead of being appended to it.
    const fs::path target = copy / f.path.substr(1);
    fs::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary)
        .write(reinterpret_cast<const char*>(f.bytes.data()),
               static_cast<std::streamsize>(f.bytes.size()));
  }
  // The input is a different folder, this time written with a trailing slash. Equal output
  // therefore also shows that the input folder's name does not get into the generated file.
  ASSERT_EQ(
      run_asset_gen(copy.string() + "/", tmp.path() / "c.cpp", "fixture_assets", err).exit_code, 0);

  const auto a = read_bytes(tmp.path() / "a.cpp");
  // read_bytes gives an empty vector for a missing file, so without this check three missing
  // outputs would count as equal.
  ASSERT_GT(a.size(), 1000u);
  EXPECT_TRUE(a == read_bytes(tmp.path() / "b.cpp"));
  EXPECT_TRUE(a == read_bytes(tmp.path() / "c.cpp"));
}

TEST(AssetGen, BadInputFailsWithAMessage) {
  TempDir tmp;
  const fs::path with_dangling_link = tmp.path() / "dangling";
  fs::create_directories(with_dangling_link);
  std::ofstream(with_dangling_link / "index.html") << "<html>";
  // The link's target does not exist. The generator has to report such an entry by name and must
  // not skip it silently.
  fs::create_symlink(tmp.path() / "nowhere.js", with_dangling_link / "gone.js");
  std::ofstream(tmp.path() / "plain-file") << "x";

  struct Case {
    const char* name;
    fs::path input;
    std::string symbol;
    std::string message;
  };
  // Each case has a single fault; the bad symbol, which starts with a digit, is paired with a
  // valid folder so that only the symbol can cause the failure.
  const Case cases[] = {
      {"missing folder", tmp.path() / "no-such-folder", "assets", "does not exist"},
      {"a file, not a folder", tmp.path() / "plain-file", "assets", "is not a folder"},
      {"unreadable entry", with_dangling_link, "assets", "gone.js"},
      {"bad symbol", fixture_dir(), "9assets", "not a C++ identifier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = tmp.path() / "out.cpp";
    const GenRun r = run_asset_gen(c.input, out, c.symbol, tmp.path() / "err");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("asset-gen: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // A failed run must leave no output behind, or a later build step could pick up a partial
    // file. All cases share this output path.
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace
}  // namespace tavrine
