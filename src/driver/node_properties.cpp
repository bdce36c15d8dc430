#include "driver/node_properties.h"

#include "runtime/log.h"

namespace kyv {

void KyvnProperties::clear() {
    const auto keep_attribute = std::move(app_attribute_1);
    auto keep_stat_path = std::move(stat_output_path);
    auto keep_app_pattern = std::move(app_stat.roll_date_pattern);
    auto keep_transport_pattern = std::move(transport_stat.roll_date_pattern);
    auto keep_als = als;
    auto keep_congestion = std::move(tcp_congestion_control);

    // Numbers and flags to 0 except the file-size limits; the texts come back.
    static_cast<KyvnProperties&>(*this) = KyvnProperties{};
    rates = {0, 0, 0, 0, false};
    app_attribute_1 = keep_attribute;
    stat_output_path = std::move(keep_stat_path);
    app_stat.roll_date_pattern = std::move(keep_app_pattern);
    transport_stat.roll_date_pattern = std::move(keep_transport_pattern);
    als.prefix = std::move(keep_als.prefix);
    als.suffix = std::move(keep_als.suffix);
    als.temp_dir = std::move(keep_als.temp_dir);
    als.part_dir = std::move(keep_als.part_dir);
    tcp_congestion_control = std::move(keep_congestion);
}

void KyvnProperties::add_docroot_prop(std::wstring name, std::wstring path, bool home_iso, bool w, bool r, bool o,
                                      bool d) {
    auto& root = document_roots.emplace_back(KyvnDocumentRootProperty{.name = std::move(name),
                                                                      .path = std::move(path),
                                                                      .home_iso = home_iso,
                                                                      .perm_w = w,
                                                                      .perm_r = r,
                                                                      .perm_o = o,
                                                                      .perm_d = d});
    ivra::log_debug(class_name, L"add_docroot_prop [%ls, %ls, home_iso=%d, r=%d, w=%d, o=%d, d=%d]", root.name,
                    root.path, root.home_iso, root.perm_r, root.perm_w, root.perm_o, root.perm_d);
}

void KyvnInitiatorProperties::copy_from(const KyvnInitiatorProperties& other) {
    if (this == &other) {
        return;
    }
    auto modifiers = std::move(env_modifiers);
    modifiers.insert(modifiers.end(), other.env_modifiers.begin(), other.env_modifiers.end());
    *this = other;
    env_modifiers = std::move(modifiers);
}

}  // namespace kyv
