// SPDX-License-Identifier: MIT
#include "desktop/speech/whisper/safetensors.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <torch/torch.h>

#include <cstring>

namespace {

struct DType {
    const char* name;
    torch::ScalarType type;
    int bytes;
};
constexpr DType kDTypes[] = {
    {"F32", torch::kFloat32, 4},
    {"F16", torch::kFloat16, 2},
    {"BF16", torch::kBFloat16, 2},
};

} // namespace

std::map<std::string, torch::Tensor> SafeTensors::read(const QString& path, QString* error)
{
    std::map<std::string, torch::Tensor> out;
    const auto fail = [&](const QString& why) {
        if (error)
            *error = QStringLiteral("%1: %2").arg(path, why);
        out.clear();
        return out;
    };
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(file.errorString());
    const qint64 size = file.size();
    uchar* map = file.map(0, size);
    if (!map)
        return fail(QStringLiteral("cannot be mapped: %1").arg(file.errorString()));
    if (size < 8)
        return fail(QStringLiteral("too short for a safetensors file"));
    quint64 headerBytes = 0;
    for (int i = 7; i >= 0; --i)
        headerBytes = (headerBytes << 8) | map[i];
    if (headerBytes > kMaxHeaderBytes || headerBytes > quint64(size - 8))
        return fail(QStringLiteral("its header length (%1 bytes) does not fit the file").arg(headerBytes));
    QJsonParseError parseError{};
    const QJsonDocument header = QJsonDocument::fromJson(
        QByteArray::fromRawData(reinterpret_cast<const char*>(map + 8), qsizetype(headerBytes)), &parseError);
    if (!header.isObject())
        return fail(QStringLiteral("its header is not a JSON object (%1)").arg(parseError.errorString()));
    const uchar* data = map + 8 + headerBytes;
    const quint64 dataBytes = quint64(size) - 8 - headerBytes;

    const QJsonObject tensors = header.object();
    for (auto it = tensors.begin(); it != tensors.end(); ++it) {
        if (it.key() == QLatin1String("__metadata__"))
            continue;
        const QJsonObject entry = it.value().toObject();
        const QString dtypeName = entry.value(QLatin1String("dtype")).toString();
        const DType* dtype = nullptr;
        for (const DType& d : kDTypes)
            if (dtypeName == QLatin1String(d.name))
                dtype = &d;
        if (!dtype)
            return fail(QStringLiteral("tensor %1 has the unsupported type \"%2\"").arg(it.key(), dtypeName));
        std::vector<int64_t> shape;
        quint64 elements = 1;
        for (const QJsonValue& v : entry.value(QLatin1String("shape")).toArray()) {
            const qint64 dim = v.toInteger(-1);
            if (dim < 0 || (dim > 0 && elements > (quint64(1) << 40) / quint64(dim)))
                return fail(QStringLiteral("tensor %1 has a bad shape").arg(it.key()));
            shape.push_back(dim);
            elements *= quint64(dim);
        }
        const QJsonArray offsets = entry.value(QLatin1String("data_offsets")).toArray();
        const qint64 begin = offsets.size() == 2 ? offsets.at(0).toInteger(-1) : -1;
        const qint64 end = offsets.size() == 2 ? offsets.at(1).toInteger(-1) : -1;
        if (begin < 0 || end < begin || quint64(end) > dataBytes)
            return fail(QStringLiteral("tensor %1 lies outside the file").arg(it.key()));
        if (quint64(end - begin) != elements * quint64(dtype->bytes))
            return fail(QStringLiteral("tensor %1: its shape does not match its %2 bytes")
                            .arg(it.key())
                            .arg(end - begin));
        // Copied: the data need not be aligned for its type, and the file is closed below.
        torch::Tensor raw = torch::empty(shape, torch::TensorOptions().dtype(dtype->type));
        if (elements > 0)
            std::memcpy(raw.data_ptr(), data + begin, size_t(end - begin));
        out.emplace(it.key().toStdString(), dtype->type == torch::kFloat32 ? raw : raw.to(torch::kFloat32));
    }
    file.unmap(map);
    return out;
}
