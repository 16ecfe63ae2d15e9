// The package unpack: the input is the tar stream (member names, types, sizes),
// gzipped here so that the fuzzer works on the tar headers. Whatever the
// archive holds, nothing lands outside the destination, and nothing inside it
// is other than a plain file or a folder.
#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fuzz_check.hpp"
#include "update/updater.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string t = (fs::temp_directory_path() / "tavrine-fuzz-unpack-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(t.data()) != nullptr, "a scratch folder");
    std::atexit([] { std::error_code ec; fs::remove_all(scratch(), ec); });
    return fs::path(t);
  }();
  return dir;
}

void write_gzipped(const fs::path& file, const uint8_t* data, size_t size) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  FUZZ_CHECK(archive_write_open_filename(a, file.c_str()) == ARCHIVE_OK, "the archive opens");
  archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_write_header(a, e);
  archive_entry_free(e);
  if (size > 0) archive_write_data(a, data, size);
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& root = scratch();
  const fs::path package = root / "package.tar.gz";
  const fs::path dest = root / "tree";
  write_gzipped(package, data, size);
  fs::create_directory(dest);

  (void)tavrine::unpack_package(package, dest);

  for (const auto& entry : fs::directory_iterator(root)) {
    FUZZ_CHECK(entry.path() == package || entry.path() == dest, "nothing beside the tree");
  }
  for (const auto& entry : fs::recursive_directory_iterator(dest)) {
    const auto status = entry.symlink_status();
    FUZZ_CHECK(fs::is_regular_file(status) || fs::is_directory(status),
               "only files and folders in the tree");
  }
  std::error_code ec;
  fs::permissions(dest, fs::perms::owner_all, fs::perm_options::add, ec);
  for (const auto& entry : fs::recursive_directory_iterator(dest, ec)) {
    if (entry.is_directory(ec)) fs::permissions(entry.path(), fs::perms::owner_all,
                                                fs::perm_options::add, ec);
  }
  fs::remove_all(dest);
  fs::remove(package);
  return 0;
}
