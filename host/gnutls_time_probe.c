/* Built with a 32-bit time_t: exits 0 when GnuTLS's time functions take and
   give a 32-bit time_t, that is when a round trip keeps a time. */
#include <gnutls/x509.h>

int main(void) {
  gnutls_x509_crt_t crt;
  if (gnutls_x509_crt_init(&crt) != 0) return 2;
  const time_t when = 2000000000;
  const int kept = gnutls_x509_crt_set_expiration_time(crt, when) == 0 && gnutls_x509_crt_get_expiration_time(crt) == when;
  gnutls_x509_crt_deinit(crt);
  return kept ? 0 : 1;
}
