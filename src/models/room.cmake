# models: the model catalogue, the weights on disk and their download.

# Where model weights are downloaded from: an HTTPS base URL without a
# trailing "/", under which every catalogue file is served by its name.
# Empty turns downloads off.
set(KESU_MODEL_BASE_URL "https://huggingface.co/ggerganov/whisper.cpp/resolve/main"
    CACHE STRING "Base URL of the model download endpoint (https, no trailing /; empty: no downloads)")
if(NOT KESU_MODEL_BASE_URL STREQUAL "")
  if(NOT KESU_MODEL_BASE_URL MATCHES "^https://[A-Za-z0-9][A-Za-z0-9._~:/?@!&=+%,-]*$"
     OR KESU_MODEL_BASE_URL MATCHES "/$")
    message(FATAL_ERROR "KESU_MODEL_BASE_URL must be an https:// URL without a trailing \"/\" "
                        "(got \"${KESU_MODEL_BASE_URL}\")")
  endif()
endif()
# The weights-file header walk sizes tensors with ggml's type table.
kesu_room(models USES platform LIBS ggml-base)
target_compile_definitions(kesu_models PRIVATE KESU_MODEL_BASE_URL="${KESU_MODEL_BASE_URL}")
