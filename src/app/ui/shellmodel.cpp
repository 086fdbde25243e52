#include "app/ui/shellmodel.h"

namespace kb {

namespace {

// The section the shell opens first when it is visible.
constexpr AppSection firstSection = AppSection::kbs;

} // namespace

QString sectionName(AppSection section) {
    switch (section) {
    case AppSection::kbs:
        return QStringLiteral("kbs");
    case AppSection::research:
        return QStringLiteral("research");
    case AppSection::agents:
        return QStringLiteral("agents");
    case AppSection::devices:
        return QStringLiteral("devices");
    }
    return {};
}

QString sectionLabel(AppSection section) {
    switch (section) {
    case AppSection::kbs:
        return QStringLiteral("KBs");
    case AppSection::research:
        return QStringLiteral("Research");
    case AppSection::agents:
        return QStringLiteral("Agents");
    case AppSection::devices:
        return QStringLiteral("Devices");
    }
    return {};
}

QString sectionIcon(AppSection section) {
    switch (section) {
    case AppSection::kbs:
        return QStringLiteral("account_tree");
    case AppSection::research:
        return QStringLiteral("travel_explore");
    case AppSection::agents:
        return QStringLiteral("smart_toy");
    case AppSection::devices:
        return QStringLiteral("devices");
    }
    return {};
}

void ShellModel::setCapabilities(FrameCapabilities *capabilities) {
    if (_fixed || !capabilities)
        return;
    _capabilities = capabilities;
    _fixSections();
}

void ShellModel::setPlatform(int platform) {
    if (_fixed)
        return;
    _platform = KbPlatform(platform);
    emit sectionsChanged();
}

void ShellModel::_fixSections() {
    _fixed = true;
    _sections = visibleSections(_capabilities->value(), _platform);
    const qsizetype first = _sections.indexOf(firstSection);
    _index = first >= 0 ? int(first) : 0;
    _visited = {_index};
    emit sectionsChanged();
    emit indexChanged();
}

QStringList ShellModel::sectionNames() const {
    QStringList names;
    for (AppSection section : _sections)
        names.append(sectionName(section));
    return names;
}

QStringList ShellModel::labels() const {
    QStringList labels;
    for (AppSection section : _sections)
        labels.append(sectionLabel(section));
    return labels;
}

QStringList ShellModel::icons() const {
    QStringList icons;
    for (AppSection section : _sections)
        icons.append(sectionIcon(section));
    return icons;
}

QString ShellModel::currentLabel() const {
    return _index < _sections.size() ? sectionLabel(_sections.at(_index)) : QString();
}

QVariantList ShellModel::visitedList() const {
    QVariantList visited;
    for (int position = 0; position < _sections.size(); ++position)
        visited.append(_visited.contains(position));
    return visited;
}

void ShellModel::select(int position) {
    if (position < 0 || position >= _sections.size() || position == _index)
        return;
    _index = position;
    _visited.insert(position);
    emit indexChanged();
}

} // namespace kb
