/*
 * Keeps enrollment token records in one JSON file, guarded by an flock on a separate lock file.
 * add, find and redeem each take the lock and load the whole file into a vector. add and redeem
 * then rewrite the whole file with mode 0600, so one process's read-modify-write never interleaves
 * with another's. Secrets are stored only as SHA-256 hex digests and compared with CRYPTO_memcmp.
 */
#include "labhub/token_store.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <vector>

#include "util/files.hpp"
#include "util/hex.hpp"

namespace qvx::labhub {
namespace {

using Json = nlohmann::ordered_json;

// An exclusive lock on the hub's token records, across processes (flock on a lock file).
class StoreLock {
 public:
  // Blocks until the exclusive lock is granted; an open or flock failure leaves fd_ at -1, which
  // held() reports.
  explicit StoreLock(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // Closing the descriptor releases the flock.
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

Json to_json(const TokenRecord& r) {
  Json j;
  j["nonce"] = r.nonce;
  j["secret_sha256"] = r.secret_sha256;
  j["exp"] = r.exp;
  j["tenant"] = r.tenant ? Json(*r.tenant) : Json(nullptr);
  j["bind_fp"] = r.bind_fp ? Json(*r.bind_fp) : Json(nullptr);
  j["used_unix"] = r.used_unix ? Json(*r.used_unix) : Json(nullptr);
  return j;
}

// Absent or null gives nullopt; a non-string value throws, which load catches.
std::optional<std::string> opt_string(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<std::vector<TokenRecord>, std::string> load(const HubDir& dir) {
  auto text = util::read_file(dir.tokens());
  if (!text) {
    // A missing file is an empty store, so the first add creates it.
    if (text.error() == std::errc::no_such_file_or_directory) return std::vector<TokenRecord>{};
    return std::unexpected(fmt::format("cannot read {}: {}", dir.tokens().string(), util::error_text(text.error())));
  }
  try {
    auto doc = Json::parse(*text);
    std::vector<TokenRecord> out;
    // at() and get() throw on a missing or mistyped member; the catch below turns that into an
    // "invalid" error.
    for (const auto& j : doc.at("tokens")) {
      TokenRecord r;
      r.nonce = j.at("nonce").get<std::string>();
      r.secret_sha256 = j.at("secret_sha256").get<std::string>();
      r.exp = j.at("exp").get<std::uint64_t>();
      r.tenant = opt_string(j, "tenant");
      r.bind_fp = opt_string(j, "bind_fp");
      if (auto it = j.find("used_unix"); it != j.end() && !it->is_null()) r.used_unix = it->get<std::uint64_t>();
      out.push_back(std::move(r));
    }
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("invalid {}: {}", dir.tokens().string(), e.what()));
  }
}

std::expected<void, std::string> store(const HubDir& dir, const std::vector<TokenRecord>& records) {
  Json doc;
  doc["tokens"] = Json::array();
  for (const auto& r : records) doc["tokens"].push_back(to_json(r));
  if (auto ok = util::replace_file(dir.tokens(), doc.dump(2), 0600); !ok)
    return std::unexpected(fmt::format("cannot write {}: {}", dir.tokens().string(), util::error_text(ok.error())));
  return {};
}

// CRYPTO_memcmp's time does not depend on where the bytes differ; a length mismatch returns at
// once.
bool same_text(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string secret_digest(std::string_view secret) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // A digest failure aborts the process instead of returning an error.
  if (EVP_Digest(secret.data(), secret.size(), digest, &n, EVP_sha256(), nullptr) != 1) std::abort();
  return util::to_hex({digest, n});
}

std::expected<void, std::string> TokenStore::add(const TokenRecord& record) {
  StoreLock lock(dir_.tokens_lock());
  if (!lock.held()) return std::unexpected(fmt::format("cannot lock {}", dir_.tokens_lock().string()));
  auto records = load(dir_);
  if (!records) return std::unexpected(records.error());
  records->push_back(record);
  return store(dir_, *records);
}

std::expected<std::optional<TokenRecord>, std::string> TokenStore::find(const std::string& nonce) const {
  StoreLock lock(dir_.tokens_lock());
  if (!lock.held()) return std::unexpected(fmt::format("cannot lock {}", dir_.tokens_lock().string()));
  auto records = load(dir_);
  if (!records) return std::unexpected(records.error());
  for (auto& r : *records)
    if (r.nonce == nonce) return std::optional<TokenRecord>(std::move(r));
  return std::optional<TokenRecord>{};
}

std::expected<std::string, Refusal> TokenStore::redeem(
    const std::string& nonce, const std::string& secret, const std::string& csr_spki_fingerprint, std::uint64_t now,
    const std::function<std::expected<std::string, Refusal>()>& issue) {
  auto refuse = [](int status, std::string message) { return std::unexpected(Refusal{status, std::move(message)}); };
  StoreLock lock(dir_.tokens_lock());
  if (!lock.held()) return refuse(500, "token store unavailable");
  auto records = load(dir_);
  if (!records) return refuse(500, records.error());

  TokenRecord* record = nullptr;
  // The loop keeps the last match, so with duplicate nonces redeem uses the last record while find
  // returns the first.
  for (auto& r : *records)
    if (r.nonce == nonce) record = &r;
  // An unknown nonce and a wrong secret look the same from outside.
  if (!record || !same_text(record->secret_sha256, secret_digest(secret))) return refuse(403, "invalid enrollment token");
  if (record->used_unix) return refuse(403, "enrollment token already used");
  // Expiry is inclusive: a token with exp 1000 is already refused at now 1000.
  if (now >= record->exp) return refuse(403, fmt::format("enrollment token expired at {}", record->exp));
  if (record->bind_fp && *record->bind_fp != csr_spki_fingerprint)
    return refuse(403, "enrollment token is bound to a different CSR");

  // Issuing runs under the lock and before the record is marked, so a failed issue leaves the
  // token unused and two redeems of one token cannot both pass.
  auto issued = issue();
  if (!issued) return std::unexpected(issued.error());
  record->used_unix = now;
  if (auto saved = store(dir_, *records); !saved) return refuse(500, saved.error());
  return issued;
}

}  // namespace qvx::labhub
