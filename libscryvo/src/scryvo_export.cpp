// Nothing of its own: libscryvo.so is the whole scryvo_core archive.
