// Placeholder of the tone banks and instrument lookup: the instruments issue replaces it.
#pragma once

// Loads every marked slot; the number that failed. progress, when given,
// receives a stop code that interrupted loading.
int load_marked_instruments(int* progress);
void clear_load_marks();
void release_instruments();
void release_special_patches(int slot);
void clear_special_patches();
