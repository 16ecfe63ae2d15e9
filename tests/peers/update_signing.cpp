/*
 * Runs minisign and tar as child processes to produce the keys, signatures and archives that
 * update tests feed to the code under test. Everything external goes through run_tool(), which
 * turns a failed start or exit into an exception, so the callers go straight on to use the files
 * the tool wrote. make_package() builds its input with make_install_tree(), and both it and the
 * signing functions leave their results on disk.
 */
#include "update_signing.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tavrine::peers {

namespace fs = std::filesystem;

std::string run_tool(const std::vector<std::string>& argv) {
  int out[2];
  // Close-on-exec keeps the child from inheriting the two pipe ends; the copies that dup2 makes as
  // descriptors 1 and 2 do stay open across the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  // A tool that asks for input meets the end of the file instead of waiting on the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // These pointers borrow from argv, which outlives the spawn; the null pointer after them marks
  // the end of the list.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent's write end is closed next, because read() reports the end only when no process
  // holds that end any more.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // posix_spawnp returns the error number itself, so the message uses rc and not errno.
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(rc) +
                             " (is it installed? see scripts/test-packages.txt)");
  }
  std::string output;
  char buf[4096];
  ssize_t n;
  // Drained to the end before waitpid: a child that had filled the pipe would block in its write
  // and never exit. A read interrupted by a signal is tried again.
  while ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal counts as failure too; WEXITSTATUS has a meaning only after a normal exit,
  // hence the order of the tests.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(argv[0] + " failed: " + output);
  }
  return output;
}

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes: 4 bytes need 4 * 2 + 1 = 9. The returned length, here 8, leaves out the NUL, and
  // resize drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_bytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string SigningKey::pubkey_b64() const { return base64(read_bytes(pub)); }

SigningKey make_signing_key(const fs::path& dir, const std::string& name) {
  SigningKey key{dir / (name + ".pub"), dir / (name + ".key")};
  run_tool({"minisign", "-G", "-f", "-W", "-p", key.pub.string(), "-s", key.sec.string()});
  return key;
}

std::string sign_file(const SigningKey& key, const fs::path& file,
                      const std::string& trusted_comment, bool legacy) {
  // The suffix goes after the whole name, so a.tar.gz is signed into a.tar.gz.minisig.
  const fs::path sig = file.string() + ".minisig";
  std::vector<std::string> argv = {"minisign", "-S",           "-s", key.sec.string(),
                                   "-m",       file.string(),  "-x", sig.string(),
                                   "-t",       trusted_comment};
  if (legacy) argv.push_back("-l");
  run_tool(argv);
  return read_bytes(sig);
}

void make_install_tree(const fs::path& root, const std::string& version) {
  write_bytes(root / "bin" / "tavrine", "#!/bin/sh\necho tavrine " + version + "\n");
  // Mode 0755; a file fresh from write_bytes() has no execute bit, and tar records the mode in the
  // package.
  fs::permissions(root / "bin" / "tavrine", fs::perms::owner_all | fs::perms::group_read |
                                                fs::perms::group_exec | fs::perms::others_read |
                                                fs::perms::others_exec);
  write_bytes(root / "share" / "tavrine" / "VERSION", version + "\n");
  write_bytes(root / "share" / "tavrine" / "sounds" / "hold.wav", "RIFF" + version);
}

fs::path make_package(const fs::path& dir, const std::string& version, const std::string& ext) {
  const fs::path tree = dir / ("tree-" + version);
  // Files left from an earlier package of the same version would otherwise be archived along.
  fs::remove_all(tree);
  make_install_tree(tree, version);
  const fs::path archive = dir / ("tavrine-" + version + "-linux-x86_64" + ext);
  // Two layouts and formats: GNU tar with "./" members, and pax with bare
  // members as CPack writes them.
  if (ext == ".tar.xz") {
    run_tool(
        {"tar", "-C", tree.string(), "--format=pax", "-cJf", archive.string(), "bin", "share"});
  } else {
    run_tool({"tar", "-C", tree.string(), "-czf", archive.string(), "."});
  }
  return archive;
}

}  // namespace tavrine::peers
