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
