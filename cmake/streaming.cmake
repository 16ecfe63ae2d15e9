# The streaming area: sources into tavrine_core (TAVRINE_STREAMING_SOURCES); tests are added
# through cmake_language(DEFER CALL ...) once the test helpers exist.
set(TAVRINE_STREAMING_SOURCES)
