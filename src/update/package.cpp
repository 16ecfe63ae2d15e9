// The package: unpacked into the staging folder, and what it holds checked.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "update/update_parts.hpp"

namespace tavrine {

namespace fs = std::filesystem;

namespace {

// Lets unique_ptr own the libarchive reader, so each early return in the unpacking frees it along
// with the file it has open.
struct ArchiveReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
// The disk writer needs its own free call. Its destructor cannot report an error, so the unpacking
// closes the writer itself before it claims success.
struct ArchiveWriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// "./a/b" -> "a/b"; nothing for a path that leaves the tree.
std::optional<std::string> clean_member_path(std::string_view p) {
  while (p.starts_with("./")) p.remove_prefix(2);
  while (p.ends_with('/')) p.remove_suffix(1);
  // The root counts as inside the tree and gives an empty string, which is different from nullopt:
  // "./" becomes "" here, and the caller skips it rather than refusing the package.
  if (p.empty() || p == ".") return std::string();
  if (p.starts_with('/')) return std::nullopt;
  std::string_view rest = p;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    auto segment = rest.substr(0, slash);
    // Whole segments are compared, so "a/../b" and "a//b" are refused while a name such as "a..b"
    // passes.
    if (segment == ".." || segment.empty()) return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::string(p);
}

}  // namespace

// Streams the archive member by member onto the disk under dest, which must already be chosen by
// the caller. The first failure ends it and leaves what was written so far; in an install the
// caller's TreeGuard on the staging folder removes that.
Result<void> unpack_package(const fs::path& archive_path, const fs::path& dest) {
  std::unique_ptr<archive, ArchiveReadDeleter> in(archive_read_new());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_filter_xz(in.get());
  archive_read_support_format_tar(in.get());
  archive_read_support_format_gnutar(in.get());
  if (archive_read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return make_error(archive_error_string(in.get()) ? archive_error_string(in.get())
                                                     : "cannot open the archive");
  }
  // libarchive also opens a plain uncompressed tar, as no filter needs to be enabled for it. The
  // outermost filter is therefore checked after opening, when it is known.
  if (archive_filter_code(in.get(), 0) != ARCHIVE_FILTER_GZIP &&
      archive_filter_code(in.get(), 0) != ARCHIVE_FILTER_XZ) {
    return make_error("not a .tar.gz or .tar.xz archive");
  }
  std::unique_ptr<archive, ArchiveWriteDeleter> out(archive_write_disk_new());
  // No owners, no set-id bits (no EXTRACT_OWNER, no EXTRACT_PERM).
  // Member paths are checked and rebased on dest below, so dest may be absolute.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  int entries = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // Anything but ARCHIVE_OK ends the unpacking, so a member libarchive merely warns about is
    // refused too.
    if (r != ARCHIVE_OK) {
      const char* e = archive_error_string(in.get());
      return make_error(e ? e : "the archive is damaged");
    }
    const char* raw_name = archive_entry_pathname(entry);
    const std::string shown = raw_name ? raw_name : "";
    auto name = clean_member_path(shown);
    if (!name) return make_error("the archive member " + shown + " lies outside the package");
    const auto type = archive_entry_filetype(entry);
    // A hard link can carry the type of a regular file, so it is asked for separately. As no link
    // of either kind is created, a later member cannot be written through one that an earlier
    // member left.
    if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry) != nullptr) {
      return make_error("the archive member " + shown + " is neither a file nor a folder");
    }
    if (name->empty()) continue;  // the tree's root itself
    const std::string target = (dest / *name).string();
    // The writer takes its destination from the entry, so the cleaned name is joined to dest and
    // put back: "./bin/tavrine" goes to dest/bin/tavrine.
    archive_entry_set_pathname(entry, target.c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
      const char* e = archive_error_string(out.get());
      return make_error(shown + ": " + (e ? e : "cannot be written"));
    }
    if (type == AE_IFREG) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int rr = archive_read_data_block(in.get(), &buf, &size, &offset);
        if (rr == ARCHIVE_EOF) break;
        if (rr != ARCHIVE_OK) {
          const char* e = archive_error_string(in.get());
          return make_error(shown + ": " + (e ? e : "the archive is damaged"));
        }
        // The offset is passed on with each block because a sparse file's blocks need not follow
        // one another; the gaps keep their place in the written file.
        if (archive_write_data_block(out.get(), buf, size, offset) != ARCHIVE_OK) {
          const char* e = archive_error_string(out.get());
          return make_error(shown + ": " + (e ? e : "cannot be written"));
        }
      }
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
      const char* e = archive_error_string(out.get());
      return make_error(shown + ": " + (e ? e : "cannot be written"));
    }
    ++entries;
  }
  // Closing does work that can still fail, such as setting folder times put off until their
  // contents are written, so its result is checked here.
  if (archive_write_close(out.get()) != ARCHIVE_OK) {
    const char* e = archive_error_string(out.get());
    return make_error(e ? e : "cannot finish writing");
  }
  // The root member is not counted, so an archive that holds just "./" ends here as well.
  if (entries == 0) return make_error("the archive is empty");
  return {};
}

namespace update_parts {

namespace {

// The first member of the package, in name order, that is neither bin/tavrine
// nor share/tavrine/ nor a folder on the way to them; nothing when there is none.
std::optional<std::string> foreign_member(const fs::path& tree) {
  // One folder to look into and the names it may hold. What lies below share/tavrine is not
  // examined, since an update replaces that folder whole.
  struct Level {
    std::string_view folder;
    std::vector<std::string_view> allowed;
  };
  const Level levels[] = {{"", {"bin", "share"}}, {"bin", {"tavrine"}}, {"share", {"tavrine"}}};
  for (const Level& level : levels) {
    std::error_code ec;
    const fs::path dir = tree / level.folder;
    // A missing folder is no foreign member; check_unpacked_tree reports the missing program or
    // version file itself.
    if (!fs::is_directory(dir, ec)) continue;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      names.push_back(e.path().filename().string());
    }
    // Directory order is unspecified; sorting makes the error name the same member each time. The
    // order holds within one folder: with both "zeta" and "bin/extra" present, "zeta" is named, as
    // the top level is searched first.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      if (std::find(level.allowed.begin(), level.allowed.end(), name) == level.allowed.end()) {
        return level.folder.empty() ? name : std::string(level.folder) + "/" + name;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

// Runs on the staged tree before any rename, so a refusal here leaves the installation as it was.
// Foreign members are looked for first, then the two files an install cannot do without.
Result<void> check_unpacked_tree(const fs::path& tree, const std::string& announced) {
  std::error_code ec;
  if (auto foreign = foreign_member(tree)) {
    return make_error("the update package holds " + *foreign +
                      ", but an update replaces only bin/tavrine and share/tavrine/");
  }
  if (!fs::is_regular_file(tree / kProgramFile, ec)) {
    return make_error("the update package has no " + std::string(kProgramFile));
  }
  if (!fs::is_regular_file(tree / kVersionFile, ec)) {
    return make_error("the update package has no " + std::string(kVersionFile));
  }
  auto text = read_small_file(tree / kVersionFile, 256);
  if (!text) return make_error("the update package's version file cannot be read: " + text.error());
  const std::string held(trim_blanks(*text));
  // The texts must match exactly, not just in precedence: "1.2.0+a" held against "1.2.0" announced
  // is refused. The caller compared the announced version with the installed one and records it
  // after the swap, so the package must really hold it.
  if (held != announced) {
    return make_error("the update package holds version " + held + ", but the manifest announced " +
                      announced);
  }
  return {};
}

}  // namespace update_parts

}  // namespace tavrine
