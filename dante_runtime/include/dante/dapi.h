/* The Dante API object: owns a runtime environment and hands it out. */
#ifndef DANTE_DAPI_H
#define DANTE_DAPI_H

#include "dante/aud_env.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dapi dapi_t;

aud_error_t dapi_new(dapi_t** out_dapi);
/* Releases the object and its environment. */
void dapi_delete(dapi_t* dapi);
/* The environment stays owned by the object. */
aud_env_t* dapi_get_env(dapi_t* dapi);

#ifdef __cplusplus
}
#endif

#endif
