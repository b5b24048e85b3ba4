/*
 * Maps a finished transfer's curl result to the kind of missing answer in the delivery outcome: a
 * timeout, an unreachable receiver or a failed TLS handshake. Every other code, CURLE_OK included,
 * gives none.
 */
#include "delivery/no_answer.hpp"

namespace relay {

NoAnswer noAnswerOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return NoAnswer::timedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    // Send and receive errors count as unreachable, like a receiver that dropped the connection
    // before it answered.
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return NoAnswer::unreachable;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return NoAnswer::tls;
    default:
      return NoAnswer::none;
  }
}

}  // namespace relay
