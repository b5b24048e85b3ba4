#include "delivery/easy_handle_pool.hpp"

namespace relay {

std::unique_ptr<EasyHandle> EasyHandlePool::take(std::size_t maxBodyBytes) {
  if (idle_.empty()) {
    auto fresh = std::make_unique<EasyHandle>(maxBodyBytes);
    fresh->set(CURLOPT_SSL_SESSIONID_CACHE, 0L, "TLS session cache");
    return fresh;
  }
  std::unique_ptr<EasyHandle> handle = std::move(idle_.back());
  idle_.pop_back();
  handle->startOver(maxBodyBytes);
  return handle;
}

void EasyHandlePool::giveBack(std::unique_ptr<EasyHandle> handle, CURLcode ended) {
  if (!handle || idle_.size() >= kept_ || !reusable(*handle, ended)) return;
  idle_.push_back(std::move(handle));
}

bool EasyHandlePool::reusable(const EasyHandle& handle, CURLcode ended) {
  if (ended != CURLE_OK) return false;
  long osErrno = 0;
  return curl_easy_getinfo(handle.get(), CURLINFO_OS_ERRNO, &osErrno) == CURLE_OK && osErrno == 0;
}

}  // namespace relay
