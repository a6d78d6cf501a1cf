# The build's side of the rule in link/InstrumentAddress.h, which the
# recorder's --address is held to: tests/address_cases.txt is the table both
# are tested against (the address_rule_* tests). A plain IPv4 address naming
# one host: four decimal octets from 0 to 255 with no leading zeros, and not
# in 0.0.0.0/8, 224.0.0.0/4 (multicast) or 240.0.0.0/4 (reserved, with
# 255.255.255.255).
#
#   vantrel_instrument_address_problem(<address> <out>)
# sets <out> to why the address is refused, or to "" where it is taken.
function(vantrel_instrument_address_problem address out)
  set(_octet "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9][0-9]|[0-9])")
  if(NOT address MATCHES "^${_octet}\\.${_octet}\\.${_octet}\\.${_octet}$")
    set(${out} "not four decimal octets from 0 to 255 with no leading zeros" PARENT_SCOPE)
  elseif(CMAKE_MATCH_1 EQUAL 0)
    set(${out} "in 0.0.0.0/8, \"this network\", not a host" PARENT_SCOPE)
  elseif(CMAKE_MATCH_1 GREATER_EQUAL 240)
    set(${out} "in 240.0.0.0/4, reserved or broadcast, not a host" PARENT_SCOPE)
  elseif(CMAKE_MATCH_1 GREATER_EQUAL 224)
    set(${out} "in 224.0.0.0/4, multicast, not a host" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()
