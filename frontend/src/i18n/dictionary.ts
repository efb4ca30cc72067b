// The shape every dictionary has: the English tree without its "_other"
// plural forms, with any text at the leaves. A dictionary typed with it fails
// to compile when it lacks a key or holds one English does not have; English
// holds every key of it by construction.
import type { en } from './en';

type English = typeof en;

type WithoutPluralForms<T> = {
  readonly [K in keyof T as K extends `${string}_other` ? never : K]: T[K] extends string
    ? string
    : WithoutPluralForms<T[K]>;
};

export type Dictionary = WithoutPluralForms<English>;

// The dotted keys of the leaves of a tree ("library.title", "errors.application.task_interrupted").
type DottedKeys<T, Prefix extends string = ''> = {
  [K in keyof T & string]: T[K] extends string ? `${Prefix}${K}` : DottedKeys<T[K], `${Prefix}${K}.`>;
}[keyof T & string];

// Every key of the English dictionary, plural forms included.
export type TextKey = DottedKeys<English>;

// The keys whose text depends on a count: English holds a second form
// (key + "_other") for every count but 1; Chinese has the one form.
export const PLURAL_KEYS = [
  'search.resultCount',
  'library.localConversationCount',
  'library.favoriteConversationCount',
  'library.selectedSourceCount',
  'library.selectedDirectoryCount',
  'library.attachmentCount',
  'library.messageCount',
] as const satisfies readonly DottedKeys<Dictionary>[];

export type PluralKey = (typeof PLURAL_KEYS)[number];

// Compile-time check: the plural forms of English are exactly those of
// PLURAL_KEYS (a form without its key here, or a key here without its form,
// fails to compile).
type Assert<T extends true> = T;
type BaseOf<K> = K extends `${infer Base}_other` ? Base : never;
type EnglishPluralBases = BaseOf<TextKey>;
type Same<A, B> = [A] extends [B] ? ([B] extends [A] ? true : false) : false;

export type PluralFormsMatchPluralKeys = Assert<Same<EnglishPluralBases, PluralKey>>;
