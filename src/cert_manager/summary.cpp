/*
 * Builds the status summary of the installed node certificate. Only when both node.crt and ca.crt
 * exist, it reads the first PEM block of each as X.509. It takes the node certificate's CommonName
 * and validity window, and fingerprints the CA certificate's full DER with SHA-256 in colon hex.
 * format_certificate_time prints such times in UTC with the month first.
 */
#include <openssl/asn1.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "cert_manager/mesh_node.hpp"
#include "cert_manager/ossl.hpp"
#include "util/files.hpp"
#include "util/hex.hpp"

namespace qvx::cert {
namespace {

// Any stat failure counts as absent, not only a missing file.
bool entry_exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The first PEM block of the file, parsed as X.509 (DER kept for the fingerprint).
struct Parsed {
  ossl::X509Ptr cert;
  std::string der;
};

std::expected<Parsed, std::string> read_certificate(const std::filesystem::path& path,
                                                    std::string_view parse_failure) {
  auto text = util::read_file(path);
  if (!text) return std::unexpected(path.string() + ": " + util::error_text(text.error()));
  auto block = ossl::first_pem_block(*text);
  if (!block) return std::unexpected(path.string() + ": " + block.error());
  const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
  ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block->der.size())));
  // A DER decoding failure is prefixed with the caller's message rather than the path.
  if (!cert) return std::unexpected(fmt::format("{}: {}", parse_failure, ossl::error_text()));
  return Parsed{std::move(cert), std::move(block->der)};
}

std::string subject_cn(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  // Falls back to "unknown" when there is no CommonName or the conversion fails.
  if (i < 0) return "unknown";
  unsigned char* utf8 = nullptr;
  // Converts whatever string type the entry holds into a newly allocated UTF-8 buffer. The result
  // is the length, or negative on failure.
  int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
  if (n < 0) return "unknown";
  std::string cn(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return cn;
}

std::expected<std::chrono::sys_seconds, std::string> to_time(const ASN1_TIME* t) {
  std::tm tm{};
  // The broken-down time is UTC, with tm_year counted from 1900 and tm_mon from 0, hence the +1900
  // and +1 below.
  if (ASN1_TIME_to_tm(t, &tm) != 1) return std::unexpected("Failed to parse node cert: invalid validity time");
  using namespace std::chrono;
  auto day = sys_days(year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                      std::chrono::day{static_cast<unsigned>(tm.tm_mday)});
  return day + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
}

}  // namespace

std::expected<std::optional<NodeCertificateSummary>, std::string> read_node_certificate_summary(
    const std::filesystem::path& state_dir) {
  auto crt_path = state_dir / "node.crt", ca_path = state_dir / "ca.crt";
  // Returns no summary, rather than an error, when either file is missing.
  if (!entry_exists(crt_path) || !entry_exists(ca_path)) return std::nullopt;
  auto node = read_certificate(crt_path, "Failed to parse node cert");
  if (!node) return std::unexpected(node.error());
  NodeCertificateSummary s;
  s.subject_cn = subject_cn(node->cert.get());
  auto nb = to_time(X509_get0_notBefore(node->cert.get()));
  if (!nb) return std::unexpected(nb.error());
  auto na = to_time(X509_get0_notAfter(node->cert.get()));
  if (!na) return std::unexpected(na.error());
  s.not_before = *nb;
  s.not_after = *na;
  auto ca = read_certificate(ca_path, "Failed to parse CA cert");
  if (!ca) return std::unexpected(ca.error());
  s.ca_fingerprint = util::to_colon_hex(ossl::sha256(ca->der));
  // The issuer label is fixed and is not read from the certificate.
  s.issuer_label = "mesh-ca";
  return s;
}

std::string format_certificate_time(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Flooring to days splits t into the calendar date and the time since midnight, which hh_mm_ss
  // then breaks into fields.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  // Prints the month name, the day right-aligned to two characters (day 5 prints as " 5"), the
  // zero-padded time and the four-digit year. The offset is always +00:00 because sys_seconds is
  // UTC.
  return fmt::format("{} {:>2} {:02}:{:02}:{:02} {:04} +00:00",
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     static_cast<int>(ymd.year()));
}

}  // namespace qvx::cert
