/*
 * Builds the path of a statistics file from the output location, the prefix flag, the kind and the
 * suffix. get_output_path chooses between the current directory and a configured location;
 * resolve_output_file makes the configured one absolute and creates its directory. Both leave the
 * name to compose_file_name. Asking for a path can therefore touch the disk when an output path is
 * set.
 */
#include "base/statistics_parameters.h"

#include "runtime/exception.h"

namespace kyv {

std::wstring KyvuStatisticsRecorderDefaultParameters::compose_file_name(std::wstring_view base, std::wstring_view kind,
                                                                        bool no_suffix) const {
    std::wstring name(base);
    name += L'.';
    name += kind;
    if (!no_suffix && !suffix.empty()) {
        name += L'.';
        name += suffix;
    }
    return name;
}

std::wstring KyvuStatisticsRecorderDefaultParameters::get_output_path(std::wstring_view kind, bool no_suffix) const {
    if (!output_path.empty()) return resolve_output_file(kind, no_suffix)->get_path();
    std::wstring base = L"./" + (use_prefix ? prefix : std::wstring(L"_kyv")) + L".statistics";
    return KyvFile::create(compose_file_name(base, kind, no_suffix))->get_path();
}

std::unique_ptr<KyvFile> KyvuStatisticsRecorderDefaultParameters::resolve_output_file(std::wstring_view kind,
                                                                                      bool no_suffix) const {
    auto file = KyvFile::create(output_path);
    if (!file->is_absolute() && !output_path.starts_with(L"./")) file = KyvFile::create(L"./" + output_path);
    if (!file->is_absolute()) file = KyvFile::create(file->get_absolute_path());

    std::unique_ptr<KyvFile> directory;
    std::wstring name;
    if (use_prefix) {
        // The whole output path is the directory here: /tmp/s with prefix p and kind transport.tcp
        // gives /tmp/s/p.statistics.transport.tcp, before any suffix.
        directory = std::move(file);
        name = prefix + L".statistics";
    } else {
        // Here the last component is the base name: /tmp/run with kind application gives
        // /tmp/run.application.
        directory = file->get_parent_file();
        name = file->get_name();
    }
    // A path without a parent directory fails in the same way as one that cannot be created.
    if (!directory || !directory->mkdirs()) {
        throw ivra::IvraIOException(std::wstring(class_name),
                                    L"Creating a parent directory for statistics as a file was failed.");
    }
    return KyvFile::create_child(directory->get_path(), compose_file_name(name, kind, no_suffix));
}

}  // namespace kyv
