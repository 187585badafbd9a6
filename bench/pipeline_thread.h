// The receiving thread of a two-thread raw pipeline (raw_pipeline.h,
// raw_message_pipeline.h): started once, joined at the latest when it goes.
#pragma once

#include <thread>
#include <utility>

namespace bench {

class PipelineThread {
 public:
  PipelineThread() = default;
  ~PipelineThread() { Join(); }
  PipelineThread(const PipelineThread&) = delete;
  PipelineThread& operator=(const PipelineThread&) = delete;

  template <typename Body>
  void Start(Body body) {
    thread_ = std::thread(std::move(body));
  }

  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace bench
