#pragma once
// Release-side tools for tests: key pairs and signatures made by the real
// minisign program, packages made by tar.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavrine::peers {

// Runs a program by argument vector (no shell) and gives its standard output;
// a start failure or a non-zero exit throws with what it printed.
std::string run_tool(const std::vector<std::string>& argv);

std::string base64(std::string_view bytes);
std::string read_bytes(const std::filesystem::path& p);
void write_bytes(const std::filesystem::path& p, std::string_view bytes);

struct SigningKey {
  std::filesystem::path pub;
  std::filesystem::path sec;
  // The public-key file as base64: the form the application description holds.
  std::string pubkey_b64() const;
};

// minisign -G -W: an unencrypted pair in dir, named name.pub and name.key.
SigningKey make_signing_key(const std::filesystem::path& dir, const std::string& name);

// minisign -S (prehashed) or -S -l (legacy); gives the signature file's text.
std::string sign_file(const SigningKey& key, const std::filesystem::path& file,
                      const std::string& trusted_comment = "tavrine test release",
                      bool legacy = false);

// An install tree: bin/tavrine (executable, naming its version), share/tavrine/VERSION
// and share/tavrine/sounds/hold.wav.
void make_install_tree(const std::filesystem::path& root, const std::string& version);

// A package of such a tree made by tar, ".tar.gz" or ".tar.xz".
std::filesystem::path make_package(const std::filesystem::path& dir, const std::string& version,
                                   const std::string& ext = ".tar.gz");

}  // namespace tavrine::peers
