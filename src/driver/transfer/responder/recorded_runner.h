// The receiving side's recorded worker module: a KyvdRunner with its statistics record.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "driver/transfer/common/recorded_runner.h"

namespace kyv::driver::transfer::responder {

class KyvdtrRecordedRunner : public KyvdtRecordedRunner<KyvdRunner> {
  public:
    using SleepCounters = transfer::SleepCounters;
    KyvdtrRecordedRunner(std::wstring module_class, std::optional<SleepCounters> sleeps)
        : KyvdtRecordedRunner<KyvdRunner>(sleeps, std::move(module_class)) {}
};

}  // namespace kyv::driver::transfer::responder
