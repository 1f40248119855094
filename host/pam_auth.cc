#include "pam_auth.h"

#include <security/pam_appl.h>
#include <string.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace quor::host {

namespace {

struct Secrets {
  const std::string* account;
  const std::string* password;
};

// A copy PAM frees itself with free().
char* Copy(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

int Converse(int count, const struct pam_message** messages, struct pam_response** out, void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  const auto* secrets = static_cast<const Secrets*>(data);
  auto* responses = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (!responses) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const int style = messages[i]->msg_style;
    // Information and errors are for a terminal's user; the log has PAM's own.
    if (style == PAM_ERROR_MSG || style == PAM_TEXT_INFO) continue;
    const std::string* answer = style == PAM_PROMPT_ECHO_OFF ? secrets->password
                                : style == PAM_PROMPT_ECHO_ON ? secrets->account
                                                              : nullptr;
    if (answer) responses[i].resp = Copy(*answer);
    if (!answer || !responses[i].resp) {
      for (int j = 0; j <= i; ++j) {
        if (!responses[j].resp) continue;
        explicit_bzero(responses[j].resp, strlen(responses[j].resp));
        std::free(responses[j].resp);
      }
      std::free(responses);
      return PAM_CONV_ERR;
    }
  }
  *out = responses;
  return PAM_SUCCESS;
}

// No sleep after a failure: the host's throttle slows failures down, holding
// the answer without a thread, where PAM's delay would hold a thread.
void NoDelay(int, unsigned, void*) {}

// Ends the transaction with the last status, once.
struct PamEnd {
  void operator()(pam_handle_t* handle) const { pam_end(handle, *status); }
  const int* status;
};

}  // namespace

PamVerdict PamCheck(const std::string& service, const std::string& confdir, const std::string& account,
                    const std::string& password, const std::string& client) {
  PamVerdict verdict;
  Secrets secrets{&account, &password};
  const pam_conv conversation{&Converse, &secrets};
  pam_handle_t* raw = nullptr;
  int status = confdir.empty() ? pam_start(service.c_str(), account.c_str(), &conversation, &raw)
                               : pam_start_confdir(service.c_str(), account.c_str(), &conversation,
                                                   confdir.c_str(), &raw);
  if (status != PAM_SUCCESS) {
    // Without a handle there is no pam_strerror of its own.
    verdict.reason = "PAM could not start service " + service;
    if (raw) pam_end(raw, status);
    return verdict;
  }
  const std::unique_ptr<pam_handle_t, PamEnd> handle(raw, PamEnd{&status});
  status = pam_set_item(raw, PAM_RHOST, client.c_str());
  if (status == PAM_SUCCESS) status = pam_set_item(raw, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&NoDelay));
  if (status == PAM_SUCCESS) status = pam_authenticate(raw, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  if (status == PAM_SUCCESS) status = pam_acct_mgmt(raw, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
  verdict.ok = status == PAM_SUCCESS;
  if (!verdict.ok) verdict.reason = pam_strerror(raw, status);
  return verdict;
}

}  // namespace quor::host
