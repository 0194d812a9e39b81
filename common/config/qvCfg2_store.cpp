// The configuration store: named sources, lookups across them, loading.
#include <stdexcept>
#include <string_view>

#include "qvCfg2_internal.h"
#include "qvFiles.h"

namespace qvCfg2 {

namespace {

// Names come in map order, formatted like a list for the debug log.
std::string known_sources(const CfgState& state) {
    std::vector<std::string> names;
    for (const auto& [name, options] : state.sources) names.push_back(name);
    return to_text(OptionValue(names));
}

// Parses first, so a failed parse leaves the source as it was.
template <class Parse>
void load_source(CfgState& state, const std::string& source, std::string_view description,
                 Parse&& parse) {
    // Parsing goes into a local map first, so the source is replaced only on success;
    // UnclosedListError is rethrown without another log, other errors are logged with a stack
    // trace and rethrown unchanged.
    auto& log = detail::log();
    Options parsed;
    try {
        parsed = parse();
    } catch (const UnclosedListError&) {
        throw;  // the reader has logged it already
    } catch (const std::exception&) {
        log.exception("error parsing source <%s> from [%s]", source, description);
        qvLog2::log_stack_trace();
        throw;
    }
    if (state.sources.count(source))
        log.warning("overriding source <%s> with [%s]", source, description);
    state.sources[source] = std::move(parsed);
}

}  // namespace

std::optional<OptionValue> qvCfgData::get(const std::optional<std::string>& group,
                                          const std::string& option,
                                          const SourceOrder& source_order) const {
    auto& log = detail::log();
    const CfgState& state = borg_state();
    // An empty order answers absent and also keeps front() below off an empty vector.
    if (source_order.empty()) return std::nullopt;
    // Without a group the first source's name is used even when that source does not exist.
    const std::string& grp = group ? *group : source_order.front().source;
    const std::string path = option_path(grp, option);

    ValueList collected;
    for (const SourceRef& ref : source_order) {
        auto src = state.sources.find(ref.source);
        // A misspelt source never makes the lookup fail; it is only logged and skipped.
        if (src == state.sources.end()) {
            log.error("invalid config source [%s]", ref.source);
            log.debug("currently known sources: %s", known_sources(state));
            continue;
        }
        auto found = src->second.find(path);
        if (found == src->second.end()) {
            log.debug("option [%s] not in source [%s]", path, ref.source);
            continue;
        }
        log.debug("option [%s] found in source [%s]", path, ref.source);
        const OptionValue& value = found->second;
        switch (ref.policy) {
            // Return stops at the first source holding the option and drops anything collected
            // before it: for order {a Append, b Return}, with "x" in a and "y" in b, the answer is
            // "y".
            case Policy::Return:
                return value;
            // Extend flattens one level: a list ["p", "q"] adds two text elements, a text adds
            // one, and a stored ValueList is spliced in.
            case Policy::Extend:
                if (auto* items = std::get_if<std::vector<std::string>>(&value)) {
                    collected.insert(collected.end(), items->begin(), items->end());
                    break;
                }
                if (auto* items = std::get_if<ValueList>(&value)) {
                    collected.insert(collected.end(), items->begin(), items->end());
                    break;
                }
                collected.push_back(value);
                break;
            case Policy::Append:
                collected.push_back(value);
                break;
        }
    }
    // When nothing was collected the answer is absent, not an empty ValueList.
    if (collected.empty()) return std::nullopt;
    return OptionValue(std::move(collected));
}

void qvCfgData::set_option(const std::string& option, OptionValue value,
                           const std::optional<std::string>& group,
                           const std::optional<std::string>& source) {
    if (option.empty()) throw std::invalid_argument("set_option(): option name is empty");
    CfgState& state = borg_state();
    // Only "internal" is created on demand; a named source must already exist.
    const std::string src = source.value_or("internal");
    auto slot = state.sources.find(src);
    if (slot == state.sources.end()) {
        if (source) throw qvExceptions::KeyError("invalid config source [" + src + "]");
        slot = state.sources.emplace(src, Options{}).first;
    }
    // An existing value is replaced; set_option("x", v) stores "internal::x".
    slot->second[option_path(group.value_or(src), option)] = std::move(value);
}

void qvCfgData::add_stream_source(const std::string& source, const std::vector<std::string>& lines,
                                  std::string_view description) {
    load_source(borg_state(), source, description,
                [&] { return parse_INI_stream(lines, description); });
}

void qvCfgData::add_stream_source(const std::string& source, std::istream& stream,
                                  const std::string& encoding, std::string_view description) {
    load_source(borg_state(), source, description,
                [&] { return parse_INI_stream(stream, encoding, description); });
}

void qvCfgData::add_file_source(const std::string& source, const std::optional<std::string>& file,
                                const std::string& encoding) {
    auto& log = detail::log();
    CfgState& state = borg_state();
    log.info("file source \"%s\": %s (%s)", source, file, encoding);

    if (file) {
        // The same file under two sources is only warned about; each keeps its own parsed copy,
        // and reload_file_source refreshes both.
        for (const auto& [other, known_file] : state.source_files) {
            if (other != source && known_file == file) {
                log.warning("file [%s] already known as source [%s]", *file, other);
                log.warning("adding it as source [%s] may provoke trouble", source);
            }
        }
    }

    std::optional<std::string> content;
    if (file) {
        content = qvFiles::read_regular_file(*file);
        if (!content) log.error("cannot open [%s], keeping as dummy source", *file);
    }
    // No file name or an unreadable file replaces the source with empty options and registers an
    // absent file, so reload_file_source cannot find it again by that file.
    if (!content) {
        if (state.sources.count(source)) log.warning("overriding source <%s> with dummy", source);
        state.sources[source] = Options{};
        state.source_files[source] = std::nullopt;
        return;
    }

    load_source(state, source, *file,
                [&] { return detail::parse_INI_bytes(*content, encoding, *file); });
    // The file is registered only after a successful parse; on failure load_source rethrows before
    // this line, leaving source and registration unchanged.
    state.source_files[source] = *file;
}

void qvCfgData::remove_source(const std::string& source) {
    auto& log = detail::log();
    CfgState& state = borg_state();
    log.info("removing source <%s>", source);
    if (state.sources.erase(source) == 0) log.warning("source <%s> doesn't exist", source);
    // The file registration is erased even when the source was unknown.
    state.source_files.erase(source);
}

void qvCfgData::reload_file_source(const std::string& file, const std::string& encoding) {
    std::vector<std::string> sources;
    // Names are collected first because add_file_source writes source_files while reloading.
    for (const auto& [source, known_file] : borg_state().source_files)
        if (known_file == file) sources.push_back(source);
    if (sources.empty()) {
        detail::log().debug("file [%s] not known as a source, nothing to reload", file);
        return;
    }
    // Each source reads the file again on its own; if it cannot be opened now, that source becomes
    // an empty dummy, and a parse error stops the loop, leaving later sources on their old
    // content.
    for (const std::string& source : sources) add_file_source(source, file, encoding);
}

}  // namespace qvCfg2
