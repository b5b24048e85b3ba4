#include "delivery/easy_handle.hpp"

#include <algorithm>
#include <new>

namespace relay {

EasyHandle::EasyHandle(std::size_t maxBodyBytes)
    : easy_(curl_easy_init()), maxBodyBytes_(maxBodyBytes) {
  if (!easy_) throw std::runtime_error("Cannot create a curl handle");
  try {
    set(CURLOPT_ERRORBUFFER, errorText_.data(), "error buffer");
    set(CURLOPT_WRITEFUNCTION, &EasyHandle::onBody, "body reader");
    set(CURLOPT_WRITEDATA, this, "body reader");
  } catch (...) {
    curl_easy_cleanup(easy_);
    throw;
  }
}

EasyHandle::~EasyHandle() {
  curl_easy_cleanup(easy_);
  curl_slist_free_all(headerList_);
}

void EasyHandle::check(CURLcode rc, const char* what) {
  if (rc != CURLE_OK) {
    throw std::runtime_error(std::string("Cannot set ") + what + ": " + curl_easy_strerror(rc));
  }
}

void EasyHandle::setHeaders(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    curl_slist* grown = curl_slist_append(headerList_, line.c_str());
    if (!grown) throw std::bad_alloc();
    headerList_ = grown;
  }
  set(CURLOPT_HTTPHEADER, headerList_, "headers");
}

void EasyHandle::startOver(std::size_t maxBodyBytes) {
  maxBodyBytes_ = maxBodyBytes;
  dropBody_ = nullptr;
  body_ = std::string();
  charge_ = MemoryCharge();
  overflowed_ = false;
  overBudget_ = false;
  errorText_[0] = '\0';
}

int EasyHandle::status() const {
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  return static_cast<int>(status);
}

std::size_t EasyHandle::onBody(char* data, std::size_t size, std::size_t count, void* userp) {
  auto* self = static_cast<EasyHandle*>(userp);
  const std::size_t length = size * count;
  if (self->dropBody_ && self->dropBody_()) return length;
  if (length > self->maxBodyBytes_ - std::min(self->body_.size(), self->maxBodyBytes_)) {
    self->overflowed_ = true;
    return 0;
  }
  // Grown here rather than by append, so that the charge is the capacity that exists.
  const std::size_t needed = self->body_.size() + length;
  if (needed > self->body_.capacity()) {
    // The first piece takes room for the whole body when its length is announced (the coded
    // length: a gzip body grows on from there), later ones double it, within the bound.
    curl_off_t announced = -1;
    if (self->body_.empty()) {
      curl_easy_getinfo(self->easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    }
    const std::size_t expected = announced > 0 ? static_cast<std::size_t>(announced) : 0;
    const std::size_t room =
        std::min(std::max({needed, 2 * self->body_.capacity(), expected}), self->maxBodyBytes_);
    if (!self->charge_.tryGrow(room)) {
      self->overBudget_ = true;
      return 0;
    }
    self->body_.reserve(room);
    self->charge_.resize(self->body_.capacity());
  }
  self->body_.append(data, length);
  return length;
}

}  // namespace relay
