#include "tls_resumption.h"

#include <sys/mman.h>

#include <cstring>

namespace quor::host {

namespace {

constexpr size_t kKeyPage = 4096;

}  // namespace

TicketKey::TicketKey() {
  gnutls_datum_t made{nullptr, 0};
  if (gnutls_session_ticket_key_generate(&made) != GNUTLS_E_SUCCESS) return;
  // A page of its own, left out of core dumps and never swapped where the
  // limits allow: what opens every client's ticket stays in this process.
  void* page = made.size <= kKeyPage ? mmap(nullptr, kKeyPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                     : MAP_FAILED;
  if (page != MAP_FAILED) {
    madvise(page, kKeyPage, MADV_DONTDUMP);
    mlock(page, kKeyPage);
    std::memcpy(page, made.data, made.size);
    key_ = {static_cast<unsigned char*>(page), made.size};
  }
  gnutls_memset(made.data, 0, made.size);
  gnutls_free(made.data);
}

TicketKey::~TicketKey() {
  if (!key_.data) return;
  gnutls_memset(key_.data, 0, key_.size);
  munmap(key_.data, kKeyPage);
}

bool TicketKey::EnableOn(gnutls_session_t session) const {
  if (!Valid() || gnutls_session_ticket_enable_server(session, &key_) != GNUTLS_E_SUCCESS) return false;
  gnutls_db_set_cache_expiration(session, static_cast<int>(kTicketLifetimeSeconds));
  return true;
}

}  // namespace quor::host
