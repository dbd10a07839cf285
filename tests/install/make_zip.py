# Writes a zip archive with Python's zipfile, so our reader meets archives we
# did not write. Usage: make_zip.py RECIPE.json; the recipe names the output and
# the entries with hex-encoded raw names, data and extra fields ("zeros": N
# appends N zero bytes to the data, for members that pack very small).
import json
import sys
import zipfile


class RawNameInfo(zipfile.ZipInfo):
    """An entry whose stored name bytes and UTF-8 flag are given exactly."""

    def _encodeFilenameFlags(self):
        return self.raw_name, (self.flag_bits & ~0x800) | self.raw_flags


def main():
    with open(sys.argv[1]) as f:
        recipe = json.load(f)
    with zipfile.ZipFile(recipe["output"], "w") as archive:
        for entry in recipe["entries"]:
            raw = bytes.fromhex(entry["name"])
            info = RawNameInfo("x")
            info.filename = raw.decode("utf-8", "surrogateescape")
            info.raw_name = raw
            info.raw_flags = 0x800 if entry.get("utf8") else 0
            info.date_time = (2024, 1, 2, 3, 4, 6)
            info.create_system = 3
            info.compress_type = (zipfile.ZIP_DEFLATED if entry.get("deflate", True)
                                  else zipfile.ZIP_STORED)
            if "attr" in entry:
                info.external_attr = entry["attr"]
            elif info.filename.endswith("/"):
                info.external_attr = (0o40755 << 16) | 0x10
            else:
                info.external_attr = 0o100644 << 16
            if "extra" in entry:
                info.extra = bytes.fromhex(entry["extra"])
            data = bytes.fromhex(entry["data"]) + bytes(entry.get("zeros", 0))
            archive.writestr(info, data)


if __name__ == "__main__":
    main()
