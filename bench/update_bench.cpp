// Update costs: checking the signature of a large package, and how long the
// install swap leaves the installation between two states.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/folders.hpp"
#include "update/minisign.hpp"
#include "update/updater.hpp"

namespace tavrine {
namespace {

namespace fs = std::filesystem;

constexpr size_t kPackageBytes = 50u << 20;

fs::path bench_dir(const std::string& name) {
  fs::path p = temp_dir() / ("tavrine-bench-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

void write_random(const fs::path& p, size_t bytes) {
  std::mt19937_64 rng(42);
  std::string data(bytes, '\0');
  for (size_t i = 0; i + 8 <= bytes; i += 8) {
    const uint64_t v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A key pair and a signature in minisign's layout, made here so the bench needs
// no tool; the unit tests check the same code against the real minisign.
struct Signed {
  MinisignPublicKey key;
  MinisignSignature sig;
};

Signed sign_file(const fs::path& file, bool prehashed) {
  if (sodium_init() < 0) std::abort();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  Signed s;
  std::memcpy(s.key.key.data(), pk, 32);
  randombytes_buf(s.key.key_id.data(), 8);
  s.sig.key_id = s.key.key_id;
  s.sig.prehashed = prehashed;
  s.sig.trusted_comment = "timestamp:0 file:package.tar.gz";

  std::ifstream in(file, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto msg = reinterpret_cast<const unsigned char*>(data.data());
  if (prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, msg, data.size(), nullptr, 0);
    crypto_sign_detached(s.sig.signature.data(), nullptr, hash, sizeof hash, sk);
  } else {
    crypto_sign_detached(s.sig.signature.data(), nullptr, msg, data.size(), sk);
  }
  std::string global(s.sig.signature.begin(), s.sig.signature.end());
  global += s.sig.trusted_comment;
  crypto_sign_detached(s.sig.global_signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(global.data()), global.size(), sk);
  return s;
}

void verify_package(benchmark::State& state, bool prehashed, size_t bytes) {
  const fs::path dir = bench_dir(prehashed ? "verify-ed" : "verify-legacy");
  const fs::path file = dir / "package.tar.gz";
  write_random(file, bytes);
  const Signed s = sign_file(file, prehashed);
  for (auto _ : state) {
    auto r = verify_minisign_file(s.key, s.sig, file);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  fs::remove_all(dir);
}

void BM_VerifyPackage50MB_Prehashed(benchmark::State& state) {
  verify_package(state, true, kPackageBytes);
}
// The legacy form is accepted up to 16 MiB only: measured at that bound.
void BM_VerifyPackage16MB_Legacy(benchmark::State& state) {
  verify_package(state, false, kMaxLegacySignedBytes);
}
BENCHMARK(BM_VerifyPackage50MB_Prehashed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyPackage16MB_Legacy)->Unit(benchmark::kMillisecond);

void make_tree(const fs::path& root, const std::string& version) {
  fs::create_directories(root / "bin");
  fs::create_directories(root / "share" / "tavrine" / "sounds");
  write_random(root / "bin" / "tavrine", 20u << 20);  // renames must not care
  for (const char* cue : {"hold", "tap", "release"}) {
    write_random(root / "share" / "tavrine" / "sounds" / (std::string(cue) + ".wav"), 64u << 10);
  }
  std::ofstream(root / "share" / "tavrine" / "VERSION") << version << "\n";
}

// One swap_installation call: with the exchange the installation is never
// absent; with two renames it is absent between them, for less than the call.
void swap(benchmark::State& state, bool exchange) {
  const fs::path dir = bench_dir(exchange ? "swap-x" : "swap-r");
  const fs::path root = dir / "tavrine";
  make_tree(root, "0.1.39");
  make_tree(dir / ".stage" / "a", "0.2.0");
  fs::path from = dir / ".stage" / "a";
  fs::path to = dir / ".stage" / "b";
  for (auto _ : state) {
    auto r = swap_installation(from, root, to, exchange);
    if (!r.ok()) {
      state.SkipWithError(r.error().text.c_str());
      break;
    }
    std::swap(from, to);
  }
  fs::remove_all(dir);
}

void BM_InstallSwap_Exchange(benchmark::State& state) { swap(state, true); }
void BM_InstallSwap_TwoRenames(benchmark::State& state) { swap(state, false); }
BENCHMARK(BM_InstallSwap_Exchange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InstallSwap_TwoRenames)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavrine
