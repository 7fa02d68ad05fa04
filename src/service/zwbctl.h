// The request control: what the parsing entries hand on once a request is parsed. A GET or
// SOAP record runs through the request engine, a compound method through the compound
// requests, logons through data-server statements, and hub list changes through the service.
// The service start registers these calls with the parsing entries (WSQL_RegisterParseHooks),
// and the parsing entries with the service threads (WSQL_RegisterServerCalls), so that
// neither reaches a layer above it.
//
// Threading: installed before any hub serves (each start, and tests before they run the
// entries); the calls themselves run on the service routines' workers.
#ifndef ZWB_SERVICE_ZWBCTL_H_
#define ZWB_SERVICE_ZWBCTL_H_

#include "parse/zwbprs.h"

// The outward calls of the parsing entries as the running service makes them.
WSQL_ParseHooks WSQL_RequestControlHooks();

// Registers WSQL_RequestControlHooks with the parsing entries, and the parsing entries with
// the service threads' dispatch together with the hub list's server calls (the start, and
// tests that run hub threads or the entries with their real calls).
void WSQL_InstallRequestControl();

#endif  // ZWB_SERVICE_ZWBCTL_H_
