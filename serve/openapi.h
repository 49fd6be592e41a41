// The OpenAPI document of the HTTP host's routes (host/openapi.json),
// compiled in so that the host always serves the description of itself.
#pragma once

extern const char kOpenApiDocument[];
