#include "ops/framework/server/serving_request.h"

#include "base/exception.h"
#include "driver/transfer/session/wire_path.h"
#include "proto/struct/operation_bodies.h"

namespace kyv::ops::server {

namespace wire = driver::transfer::session;

const proto::msg::KyvpRequestMessage& request_of(const proto::msg::KyvpMessage& message, std::wstring_view owner) {
    const auto* request = message.get<proto::msg::KyvpRequestMessage>();
    if (request == nullptr) throw KyvpException(std::wstring(owner), L"Not a request.", Reason::none);
    return *request;
}

std::vector<std::wstring> request_operands(const proto::BodyChain& bodies, const KyvdStringConverter& converter,
                                           bool& complete, bool sources) {
    std::vector<std::wstring> paths;
    complete = true;
    if (sources) {
        for (const proto::Body& b : bodies) {
            if (const auto* list = std::get_if<proto::SourceBody>(&b)) {
                for (const auto& p : list->paths) paths.push_back(wire::from_wire_path(p, 92, converter));
                complete = (list->flags & proto::SourceBody::flag_complete) != 0;
                return paths;
            }
        }
        return paths;
    }
    for (const proto::Body& b : bodies) {
        if (const auto* list = std::get_if<proto::DestinationListBody>(&b)) {
            for (const auto& p : list->paths) paths.push_back(wire::from_wire_path(p, 92, converter));
            complete = (list->flags & proto::DestinationListBody::flag_complete) != 0;
            return paths;
        }
    }
    for (const proto::Body& b : bodies) {
        if (const auto* single = std::get_if<proto::DestinationBody>(&b)) {
            paths.push_back(wire::from_wire_path(single->path, 92, converter));
            return paths;
        }
    }
    return paths;
}

}  // namespace kyv::ops::server
