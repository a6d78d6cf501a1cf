#pragma once

#include <QHostAddress>
#include <QStringView>

#include <optional>

// The one rule for an instrument's address, held by the recorder's
// --address and, in cmake/InstrumentAddress.cmake, by the build's
// VANTREL_INSTRUMENT_ADDRESS; tests/address_cases.txt is the table both are
// tested against. A plain IPv4 address naming one host: four decimal octets
// from 0 to 255 with no leading zeros, nothing before or after, and not in
// 0.0.0.0/8 ("this network"), 224.0.0.0/4 (multicast) or 240.0.0.0/4
// (reserved, with the limited broadcast 255.255.255.255). A subnet's own
// broadcast address cannot be told from here, and is let through.
std::optional<QHostAddress> parseInstrumentAddress(QStringView text);
