// What a message filter asks the stage that reads through it. While memory for a data chunk cannot be had, the
// reader asks whether the application has finished: true ends the read with an error, false makes it wait 16 ms
// and try again. A reader without a callback only tries again.
#pragma once

namespace kyv::proto::msg::filter {

class KyvpMessageIOFilterCallback {
  public:
    virtual ~KyvpMessageIOFilterCallback() = default;
    virtual bool is_app_finished() = 0;
};

}  // namespace kyv::proto::msg::filter
