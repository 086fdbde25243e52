#include "app/device/agentnames.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>

namespace kb {

namespace {

std::optional<QString> environmentFolder(const char *name) {
    const QString value = qEnvironmentVariable(name);
    if (value.isEmpty())
        return std::nullopt;
    return value;
}

QString agentsFolder(const QString &root) {
    return QDir::toNativeSeparators(QDir(root).filePath(QStringLiteral(".claude/agents")));
}

// Reads one folder's names into `names`; stops quietly at the first file that cannot be read.
void readFolder(const QString &path, QStringList &names) {
    const QDir dir(path);
    if (!dir.exists())
        return;
    const QFileInfoList entries =
        dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);
    for (const QFileInfo &entry : entries) {
        if (!entry.isFile() || !entry.filePath().toLower().endsWith(QStringLiteral(".md")))
            continue;
        QFile file(entry.filePath());
        if (!file.open(QIODevice::ReadOnly))
            return;
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString text = decoder.decode(file.readAll());
        if (decoder.hasError() || file.error() != QFileDevice::NoError)
            return;
        const std::optional<QString> name = frontmatterName(text);
        if (name && !names.contains(*name))
            names.append(*name);
    }
}

QStringList probeArguments() {
    // Options first, then "--": after it `claude` reads nothing as an option.
    return {QStringLiteral("-p"),
            QStringLiteral("--agent"),
            QStringLiteral("__kb_probe__"),
            QStringLiteral("--output-format"),
            QStringLiteral("json"),
            QStringLiteral("--"),
            QStringLiteral("x")};
}

} // namespace

std::optional<QString> _homeDir() {
    if (auto profile = environmentFolder("USERPROFILE"))
        return profile;
    return environmentFolder("HOME");
}

QStringList readAgentNamesFromFiles(const QString &folder, std::optional<QString> home) {
    QStringList names;
    readFolder(agentsFolder(folder), names);
    if (!home)
        home = _homeDir();
    if (home)
        readFolder(agentsFolder(*home), names);
    return names;
}

QStringList parseAvailableAgents(const QString &output) {
    static const QRegularExpression listPattern(QStringLiteral("Available agents:\\s*(.+)"),
                                                QRegularExpression::UseUnicodePropertiesOption);
    const QRegularExpressionMatch match = listPattern.match(output);
    if (!match.hasMatch())
        return {};
    QStringList names;
    for (const QString &piece : match.captured(1).split(u',')) {
        const QString name = piece.trimmed();
        if (!name.isEmpty())
            names.append(name);
    }
    return names;
}

QCoro::Task<QStringList> listAgentsViaClaude(QString folder, AgentProbe probe) {
    try {
        const ProcessOutcome outcome =
            co_await probe.runner(probe.program, probeArguments(), folder, probe.timeout);
        co_return parseAvailableAgents(outcome.stderrText + u'\n' + outcome.stdoutText);
    } catch (...) {
        co_return QStringList{};
    }
}

} // namespace kb
