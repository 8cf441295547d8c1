// Small writers of archives and mail files for stream tests: ustar, ZIP with
// stored and deflated members, and MIME mail with Base64, quoted-printable,
// uuencoded and BinHex parts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

struct ArchiveMember {
  std::string name;
  std::string data;
  bool deflate = false;  // ZIP: method 8 (fixed-Huffman literals and matches)
  char tar_type = 0;     // tar: the type flag; 0: '5' for names ending in '/', else '0'
};

std::vector<uint8_t> make_tar(const std::vector<ArchiveMember>& members, bool prefix128 = false);
std::vector<uint8_t> make_zip(const std::vector<ArchiveMember>& members, int stored_method = 0);

std::string base64_encode(const std::string& data, size_t line = 76);
std::string qp_encode(const std::string& data);
std::string uuencode(const std::string& data, const std::string& name);
std::string binhex_encode(const std::string& data, const std::string& name);

struct MailPart {
  std::string filename;  // empty: no Content-Disposition file name
  std::string encoding;  // "base64", "quoted-printable", "uuencode" (in the body), "binhex", "" (plain)
  std::string data;
};
std::string make_mail(const std::vector<MailPart>& parts, const std::string& boundary = "zz-part-boundary");

void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
void write_file(const std::string& path, const std::string& bytes);

}  // namespace testing_support

namespace testing_support {

// LHA: method "-lh0-" (stored), "-lh5-" (one static-Huffman block, greedy
// matches) or "-lh7-" (stored bytes under that label, never decodable here).
// level 0, 1 or 2; `dir` goes into a directory extended header (levels 1, 2).
struct LzhMember {
  std::string name;
  std::string data;
  std::string method = "-lh5-";
  std::string dir;
};
std::vector<uint8_t> make_lzh(const std::vector<LzhMember>& members, int level);
// The compressed form used by make_lzh for "-lh5-".
std::vector<uint8_t> lh5_compress(const std::string& data);

}  // namespace testing_support
