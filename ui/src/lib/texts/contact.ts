// The data-protection contact address, fixed when the interface is built
// (the KESU_PRIVACY_CONTACT CMake setting; see build.mjs).
declare const __KESU_PRIVACY_CONTACT__: string;
export const PRIVACY_CONTACT: string = __KESU_PRIVACY_CONTACT__;
