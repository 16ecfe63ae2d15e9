# The paste area: sources into tavrine_core (TAVRINE_PASTE_SOURCES); tests are added
# through cmake_language(DEFER CALL ...) once the test helpers exist.
set(TAVRINE_PASTE_SOURCES)
