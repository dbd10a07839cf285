// Archives of other zip writers and zip64 archives: the installer and the
// packer's check reach the same verdict, and a refused package copies nothing.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "install/installer.h"
#include "install/zip_file.h"
#include "package_fixture.h"
#include "package_writer.h"
#include "support/exfat_medium.h"
#include "support/medium.h"
#include "support/temp_dir.h"

namespace zantor {
namespace {

namespace fs = std::filesystem;
using test::HeaderBytes;
using test::HeaderFields;
using test::ReadBytes;
using test::RunProgram;
using test::ScopedTmpdir;
using test::TempDir;
using test::TreeFiles;
using test::WriteBytes;

using Files = std::vector<std::pair<std::string, std::string>>;

// Gives each test its own card, package folder and temporary folder, all below dir_. The usual
// path is Archive, which runs a zip program and returns the bytes it wrote, then Package, which
// puts the header in front, then Install onto the card.
class ZipWritersTest : public ::testing::Test {
 protected:
  ZipWritersTest() : medium_(dir_.path() / "card"), tmpdir_(tmp_) {
    fs::create_directories(tmp_);
    fs::create_directories(packages_);
    medium_.WriteConfig("OLDSERIAL", "en", "V01.00");
  }

  // The archive written by `command`, run in a folder holding `files`; OUT in
  // the command names the archive to write.
  std::string Archive(const Files& files, const std::string& command) {
    TempDir work;
    const fs::path tree = work.path() / "tree";
    fs::create_directories(tree);
    for (const auto& [path, data] : files) {
      fs::create_directories((tree / path).parent_path());
      WriteBytes(tree / path, data);
    }
    // Outside tree, so that packing the current folder cannot pick up the archive being written.
    const fs::path out = work.path() / "out.zip";
    std::string shell = command;
    for (size_t at = shell.find("OUT"); at != std::string::npos; at = shell.find("OUT", at)) {
      shell.replace(at, 3, "'" + out.string() + "'");
    }
    // The && keeps the command from running in another folder when cd fails. EXPECT rather than
    // ASSERT, because ASSERT needs a function returning void.
    EXPECT_EQ(RunProgram({"sh", "-c", "cd '" + tree.string() + "' && " + shell}), 0) << shell;
    return ReadBytes(out);
  }

  // A package: our header in front of `archive`.
  fs::path Package(const std::string& archive, const std::string& name) {
    HeaderFields fields;
    fields.configBlock = "[VER_INFO]\r\ntitle=Benz\r\n";
    const fs::path path = packages_ / name;
    // The archive's own offsets are left alone, so they count from the end of the header and not
    // from the start of the file. The reader has to add the header's length.
    WriteBytes(path, HeaderBytes(fields) + archive);
    return path;
  }

  bool Install(const fs::path& package, InstallFailure& failure) {
    return InstallPackage(package, medium_.rootString() + "Velmora", "ZT0123456789",
                          LocalInstallVariant({}), &failure);
  }

  // Order matters: tmp_, packages_ and medium_ are built from dir_, and tmpdir_ from tmp_.
  // Destruction runs backwards, so dir_ goes last.
  TempDir dir_;
  fs::path tmp_ = dir_.path() / "tmp";
  fs::path packages_ = dir_.path() / "packages";
  test::Medium medium_;
  ScopedTmpdir tmpdir_;
};

bool HaveProgram(const std::string& name) {
  return RunProgram({"sh", "-c", "command -v " + name + " >/dev/null"}) == 0;
}

const Files kTree = {
    {"Vehicles/BENZ/V10.00/diag.bin", test::RandomBytes(70000, 3)},
    {"Vehicles/BENZ/V10.00/text.txt", test::TextBytes(50000, 4)},
    {"Vehicles/BENZ/V10.00/empty.dat", ""},
    {"Vehicles/BENZ/icon.bmp", test::RandomBytes(300, 5)},
};

// One row of the writer table. For python3 rows command holds only the arguments after the output
// path, since the script itself is in kPython.
struct WriterCase {
  const char* name;
  const char* program;  // skipped when missing
  const char* command;
  InstallError error;   // kNone: installs byte-identical
  const char* message;  // in the packer's check, for a refusal
};

// Shell words after the script: the archive path, the name of a zipfile method constant and 1 to
// force zip64 fields. The script sits in single quotes, so it uses double quotes only, and the
// final space separates it from OUT. The [2:] drops the ./ that os.walk puts in front.
const char kPython[] =
    "python3 -c 'import os, sys, zipfile\n"
    "method = getattr(zipfile, sys.argv[2])\n"
    "with zipfile.ZipFile(sys.argv[1], \"w\", method) as z:\n"
    "    for root, _, names in sorted(os.walk(\".\")):\n"
    "        for name in sorted(names):\n"
    "            path = os.path.join(root, name)[2:]\n"
    "            with open(path, \"rb\") as f, z.open(path, \"w\", force_zip64=sys.argv[3] == "
    "\"1\") "
    "as out:\n"
    "                out.write(f.read())\n' ";

// The rows differ in compression method, encryption, zip64 fields and whether the current folder
// or Vehicles is named. Stored and Deflate install; the other methods and encrypted archives are
// refused, with a message part that names the method or the encryption.
const WriterCase kWriters[] = {
    {"InfoZipDeflated", "zip", "zip -q -r OUT .", InstallError::kNone, ""},
    {"InfoZipStored", "zip", "zip -q -0 -r OUT .", InstallError::kNone, ""},
    {"InfoZipStreamed", "zip", "zip -q -r - . > OUT", InstallError::kNone, ""},
    {"InfoZipEncrypted", "zip", "zip -q -r -P secret OUT .", InstallError::kEncryptedEntries,
     "is encrypted"},
    {"SevenZipDeflate", "7zz", "7zz a -tzip -bso0 OUT Vehicles", InstallError::kNone, ""},
    {"SevenZipDeflate64", "7zz", "7zz a -tzip -mm=Deflate64 -bso0 OUT Vehicles",
     InstallError::kUnsupportedMethod, "cannot unpack: Deflate64"},
    {"SevenZipBZip2", "7zz", "7zz a -tzip -mm=BZip2 -bso0 OUT Vehicles",
     InstallError::kUnsupportedMethod, "cannot unpack: BZip2"},
    {"SevenZipLzma", "7zz", "7zz a -tzip -mm=LZMA -bso0 OUT Vehicles",
     InstallError::kUnsupportedMethod, "cannot unpack: LZMA"},
    {"SevenZipZipCrypto", "7zz", "7zz a -tzip -psecret -mem=ZipCrypto -bso0 OUT Vehicles",
     InstallError::kEncryptedEntries, "is encrypted"},
    {"SevenZipAes", "7zz", "7zz a -tzip -psecret -mem=AES256 -bso0 OUT Vehicles",
     InstallError::kEncryptedEntries, "is encrypted"},
    {"PythonDeflated", "python3", "ZIP_DEFLATED 0", InstallError::kNone, ""},
    {"PythonForcedZip64", "python3", "ZIP_DEFLATED 1", InstallError::kNone, ""},
    {"PythonBZip2", "python3", "ZIP_BZIP2 0", InstallError::kUnsupportedMethod,
     "cannot unpack: BZip2"},
    {"PythonLzma", "python3", "ZIP_LZMA 0", InstallError::kUnsupportedMethod,
     "cannot unpack: LZMA"},
    {"BsdtarCurrentFolder", "bsdtar", "bsdtar -cf OUT --format zip .", InstallError::kNone, ""},
    {"BsdtarNamedFolder", "bsdtar", "bsdtar -cf OUT --format zip Vehicles", InstallError::kNone,
     ""},
    {"BsdtarStored", "bsdtar", "bsdtar -cf OUT --format zip --options zip:compression=store .",
     InstallError::kNone, ""},
};

class WriterTable : public ZipWritersTest, public ::testing::WithParamInterface<WriterCase> {};

TEST_P(WriterTable, InstallsByteIdenticalOrIsRefusedWithItsOwnReason) {
  const WriterCase& c = GetParam();
  if (!HaveProgram(c.program)) GTEST_SKIP() << c.program << " is not installed";
  // PythonForcedZip64 becomes python3 -c '...' OUT ZIP_DEFLATED 1; the other programs' rows are
  // complete commands.
  const std::string command =
      std::string(c.program) == "python3" ? std::string(kPython) + "OUT " + c.command : c.command;
  const fs::path package = Package(Archive(kTree, command), "BENZ_V10.00_EN.zip");
  const Files before = TreeFiles(medium_.VelmoraFolder());

  PackageReport report;
  std::string error;
  const bool verified = VerifyPackage(package, report, error);
  InstallFailure failure;
  const bool installed = Install(package, failure);
  EXPECT_EQ(verified, installed) << error;
  EXPECT_EQ(failure.error, c.error);
  if (c.error == InstallError::kNone) {
    ASSERT_TRUE(installed);
    for (const auto& [path, data] : kTree) {
      EXPECT_EQ(ReadBytes(medium_.VelmoraFolder() / path), data) << path;
    }
  } else {
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_NE(error.find("Vehicles/BENZ/"), std::string::npos) << error;
    EXPECT_TRUE(failure.badEntry.starts_with("Vehicles/BENZ/")) << failure.badEntry;
    if (c.error == InstallError::kUnsupportedMethod) {
      EXPECT_NE(std::string(c.message).find(failure.method), std::string::npos) << failure.method;
    }
    EXPECT_EQ(TreeFiles(medium_.VelmoraFolder()), before) << "nothing reaches the medium";
  }
}

// The row's name ends the test name, so names must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Writers, WriterTable, ::testing::ValuesIn(kWriters),
                         [](const auto& info) { return std::string(info.param.name); });

// More entries than the classic end record counts (65,535) need the zip64
// one. Read, not installed: 65,600 files twice over take minutes on a busy
// machine, and the installer unpacks through the same reader.
TEST_F(ZipWritersTest, ArchiveOfMoreThan65535EntriesIsReadWhole) {
  // The script cannot name OUT itself: the quoted path put there would end the shell's single
  // quotes. It writes out.zip, which the lower-case name keeps out of the replacement, and mv
  // moves it.
  const std::string archive = Archive({},
                                      "python3 -c 'import zipfile\n"
                                      "with zipfile.ZipFile(\"out.zip\", \"w\") as z:\n"
                                      "    for i in range(65600):\n"
                                      "        z.writestr(\"Vehicles/MANY/V01.00/f%05d.txt\" % i, "
                                      "\"%d\" % i)\n' && mv out.zip OUT");
  const fs::path package = Package(archive, "MANY_V01.00_EN.zip");
  PackageReport report;
  std::string error;
  ASSERT_TRUE(VerifyPackage(package, report, error)) << error;
  // A count cut to 16 bits would read 65600 - 65536 = 64.
  EXPECT_EQ(report.archiveEntries, 65600u);
  ExtractStats stats;
  ASSERT_TRUE(CheckArchive(package, &stats));
  EXPECT_TRUE(stats.Intact());
  EXPECT_EQ(stats.files, 65600u);
  uint64_t bytes = 0;
  // File i holds its own number, so its size is its digit count: 10 + 180 + 2700 + 36000 + 278000
  // = 316890 bytes.
  for (int i = 0; i < 65600; ++i) bytes += std::to_string(i).size();
  EXPECT_EQ(stats.bytes, bytes);
}

// Lowest byte first, the order zip uses: 0x04034b50 in four bytes gives 50 4b 03 04. Higher bits
// that do not fit are dropped.
void PutLe(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// CRC-32 of `size` zero bytes, by doubling rather than reading them.
uint32_t ZeroCrc(uint64_t size) {
  const unsigned char zero = 0;
  uLong piece = crc32(0, &zero, 1);  // of 1 byte
  uint64_t pieceSize = 1;
  uLong crc = 0;
  // Walks the bits of size; piece is the CRC of pieceSize zero bytes. For size 5 (binary 101) it
  // joins the 1-byte and the 4-byte piece. 4400000000 takes 33 rounds, and size 0 gives 0, the CRC
  // of no data.
  for (uint64_t rest = size; rest != 0; rest >>= 1) {
    if (rest & 1) crc = crc32_combine64(crc, piece, static_cast<z_off64_t>(pieceSize));
    // Joined with itself, a piece covers twice the length; the third argument is the length of the
    // second part.
    piece = crc32_combine64(piece, piece, static_cast<z_off64_t>(pieceSize));
    pieceSize *= 2;
  }
  return static_cast<uint32_t>(crc);
}

// A package whose archive holds a stored member of `bigSize` zero bytes (a
// hole in the file, so it takes no disk) followed by a small member that
// starts beyond 4 GiB: zip64 sizes, a zip64 offset and the zip64 end record.
void WriteSparseZip64(const fs::path& path, uint64_t bigSize, const std::string& small) {
  const std::string bigName = "Vehicles/BIG/V01.00/diag.bin";
  const std::string smallName = "Vehicles/BIG/V01.00/after.txt";
  const uint32_t smallCrc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(small.data()), static_cast<uInt>(small.size())));
  std::string head;
  // Local header of the big member: sizes in its zip64 extra field.
  PutLe(head, 0x04034b50, 4);
  PutLe(head, 45, 2);
  PutLe(head, 0, 2);
  PutLe(head, 0, 2);  // stored
  PutLe(head, 0, 4);  // time and date
  PutLe(head, ZeroCrc(bigSize), 4);
  // All ones in a 32-bit size field send the reader to the extra field.
  PutLe(head, 0xffffffff, 4);
  PutLe(head, 0xffffffff, 4);
  PutLe(head, bigName.size(), 2);
  // 20 bytes of extra field: 2 for its id, 2 for its length and two 8-byte sizes.
  PutLe(head, 20, 2);
  head += bigName;
  PutLe(head, 1, 2);
  PutLe(head, 16, 2);
  PutLe(head, bigSize, 8);
  PutLe(head, bigSize, 8);
  // Start of the small member, counted from the archive's first byte. The head is 30 + 28 + 20 =
  // 78 bytes, so a bigSize of 4400000000 gives 4400000078, which is above the 32-bit limit.
  const uint64_t smallOffset = head.size() + bigSize;

  std::string tail;
  // A local header holds sizes but not its own offset, so this small member needs no zip64 field
  // here.
  PutLe(tail, 0x04034b50, 4);
  PutLe(tail, 20, 2);
  PutLe(tail, 0, 2);
  PutLe(tail, 0, 2);
  PutLe(tail, 0, 4);
  PutLe(tail, smallCrc, 4);
  PutLe(tail, small.size(), 4);
  PutLe(tail, small.size(), 4);
  PutLe(tail, smallName.size(), 2);
  PutLe(tail, 0, 2);
  tail += smallName + small;
  const uint64_t directory = smallOffset + tail.size();
  // Two views of one spot: directory is its offset in the archive, directoryStart its index in
  // tail, from which the directory's length is taken later.
  const size_t directoryStart = tail.size();
  // Appends one directory entry. The extra field must carry just the values whose 32-bit fields
  // are all ones: both sizes for the big member, whose offset 0 fits, and only the offset for the
  // small one.
  auto central = [&](const std::string& name, uint32_t crc, std::string extra, uint64_t size,
                     uint64_t offset, bool zip64) {
    PutLe(tail, 0x02014b50, 4);
    PutLe(tail, (3 << 8) | 45, 2);
    PutLe(tail, 45, 2);
    PutLe(tail, 0, 2);
    PutLe(tail, 0, 2);
    PutLe(tail, 0, 4);
    PutLe(tail, crc, 4);
    PutLe(tail, zip64 && size >= 0xffffffff ? 0xffffffff : size, 4);
    PutLe(tail, zip64 && size >= 0xffffffff ? 0xffffffff : size, 4);
    PutLe(tail, name.size(), 2);
    PutLe(tail, extra.size(), 2);
    PutLe(tail, 0, 2);
    PutLe(tail, 0, 2);
    PutLe(tail, 0, 2);
    // With 3 (Unix) as the host above, the upper half holds the file mode: a regular file, 0644.
    PutLe(tail, 0100644u << 16, 4);
    PutLe(tail, zip64 && offset >= 0xffffffff ? 0xffffffff : offset, 4);
    tail += name + extra;
  };
  std::string bigExtra;
  PutLe(bigExtra, 1, 2);
  PutLe(bigExtra, 16, 2);
  PutLe(bigExtra, bigSize, 8);
  PutLe(bigExtra, bigSize, 8);
  central(bigName, ZeroCrc(bigSize), bigExtra, bigSize, 0, true);
  std::string smallExtra;
  PutLe(smallExtra, 1, 2);
  PutLe(smallExtra, 8, 2);
  PutLe(smallExtra, smallOffset, 8);
  central(smallName, smallCrc, smallExtra, small.size(), smallOffset, true);
  const uint64_t directorySize = tail.size() - directoryStart;
  const uint64_t record = directory + directorySize;
  PutLe(tail, 0x06064b50, 4);
  // The record's length without its first 12 bytes, the signature and this field: 56 - 12.
  PutLe(tail, 44, 8);
  PutLe(tail, 45, 2);
  PutLe(tail, 45, 2);
  PutLe(tail, 0, 4);
  PutLe(tail, 0, 4);
  PutLe(tail, 2, 8);
  PutLe(tail, 2, 8);
  PutLe(tail, directorySize, 8);
  PutLe(tail, directory, 8);
  // The locator, which a reader finds just before the classic end record and follows to the zip64
  // record.
  PutLe(tail, 0x07064b50, 4);
  PutLe(tail, 0, 4);
  PutLe(tail, record, 8);
  PutLe(tail, 1, 4);
  PutLe(tail, 0x06054b50, 4);
  PutLe(tail, 0, 4);
  // Counts, size and offset are all ones, so the reader has to take them from the zip64 record.
  PutLe(tail, 0xffff, 2);
  PutLe(tail, 0xffff, 2);
  PutLe(tail, 0xffffffff, 4);
  PutLe(tail, 0xffffffff, 4);
  PutLe(tail, 0, 2);

  HeaderFields fields;
  fields.configBlock = "[VER_INFO]\r\ntitle=Big\r\n";
  const std::string header = HeaderBytes(fields);
  // The order makes the hole: header and head are written, the file is stretched to where the
  // small member starts, and the tail is appended behind the gap. The new length adds the header's
  // size because smallOffset counts from the archive.
  WriteBytes(path, header + head);
  fs::resize_file(path, header.size() + smallOffset);
  FILE* out = std::fopen(path.c_str(), "ab");
  // Ends only this helper on failure, not the calling test.
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::fwrite(tail.data(), 1, tail.size(), out), tail.size());
  std::fclose(out);
}

TEST_F(ZipWritersTest, ReaderFindsAMemberBeyond4GiBBehindTheHeader) {
  const fs::path package = packages_ / "BIG_V01.00_EN.zip";
  const uint64_t bigSize = 4400000000ull;
  WriteSparseZip64(package, bigSize, "after the big one");
  std::unique_ptr<ZipFile> zip = ZipFile::Open(package);
  ASSERT_TRUE(zip);
  unz_global_info64 global{};
  ASSERT_EQ(unzGetGlobalInfo64(zip->handle(), &global), UNZ_OK);
  EXPECT_EQ(global.number_entry, 2u);
  ASSERT_EQ(unzGoToFirstFile(zip->handle()), UNZ_OK);
  unz_file_info64 info{};
  std::string name;
  uint64_t local = 0;
  ASSERT_TRUE(zip->CurrentEntry(info, name, &local));
  EXPECT_EQ(info.uncompressed_size, bigSize);
  EXPECT_EQ(info.compressed_size, bigSize);
  // Zero although the package header lies in front: offsets count from the archive.
  EXPECT_EQ(local, 0u);
  ASSERT_EQ(unzGoToNextFile(zip->handle()), UNZ_OK);
  ASSERT_TRUE(zip->CurrentEntry(info, name, &local));
  EXPECT_EQ(name, "Vehicles/BIG/V01.00/after.txt");
  EXPECT_GT(local, bigSize);
  std::string data;
  const ZipFile::Member member{local, info.compressed_size, info.uncompressed_size,
                               static_cast<uint32_t>(info.crc), 0};
  EXPECT_EQ(zip->ReadEntry(member,
                           [&data](const char* piece, size_t size) {
                             data.append(piece, size);
                             return true;
                           }),
            ZipFile::ReadResult::kIntact);
  EXPECT_EQ(data, "after the big one");
  ZipFile::Member wrong = member;
  // One flipped bit in the expected CRC turns the same bytes into a damaged entry, so the check
  // uses the values passed in.
  wrong.crc ^= 1;
  EXPECT_EQ(zip->ReadEntry(wrong, [](const char*, size_t) { return true; }),
            ZipFile::ReadResult::kDamaged);
}

// Reads 4.4 GB: run with --gtest_also_run_disabled_tests.
TEST_F(ZipWritersTest, DISABLED_RealMemberOver4GiBPacksVerifiesAndChecks) {
  const fs::path folder = dir_.path() / "big";
  fs::create_directories(folder / "Vehicles/BIG/V01.00");
  const uint64_t bigSize = 4400000000ull;
  fs::path diag = folder / "Vehicles/BIG/V01.00/diag.bin";
  WriteBytes(diag, "");
  fs::resize_file(diag, bigSize);
  WriteBytes(folder / "Vehicles/BIG/V01.00/zz.txt", "after");
  PackOptions options;
  options.languageCode = "en";
  options.infoText = "Big";
  options.folder = folder;
  options.output = packages_ / "BIG_V01.00_EN.zip";
  std::string error;
  ASSERT_TRUE(WritePackage(options, error)) << error;
  PackageReport report;
  ASSERT_TRUE(VerifyPackage(options.output, report, error)) << error;
  // Both files' unpacked sizes: 4400000000 plus the 5 bytes of "after".
  EXPECT_EQ(report.archiveBytes, bigSize + 5);

  const fs::path sparse = packages_ / "SPARSE_V01.00_EN.zip";
  WriteSparseZip64(sparse, bigSize, "after the big one");
  ASSERT_TRUE(VerifyPackage(sparse, report, error)) << error;
  // The small member's text is 17 bytes long.
  EXPECT_EQ(report.archiveBytes, bigSize + 17);
}

}  // namespace
}  // namespace zantor
