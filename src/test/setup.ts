// Set-up of every unit test: Testing Library's matchers and clean-up, and
// what a browser offers the host's components that the simulated DOM lacks.
import '@testing-library/jest-dom/vitest';
import { cleanup } from '@testing-library/react';

afterEach(() => cleanup());

if (!window.matchMedia) {
  window.matchMedia = (query: string) =>
    ({
      matches: false,
      media: query,
      onchange: null,
      addListener: () => {},
      removeListener: () => {},
      addEventListener: () => {},
      removeEventListener: () => {},
      dispatchEvent: () => false,
    }) as MediaQueryList;
}
if (!window.ResizeObserver) {
  window.ResizeObserver = class {
    observe() {}
    unobserve() {}
    disconnect() {}
  };
}

// Icons are files the host serves; the simulated DOM has nowhere to fetch
// them from, and a failed fetch would only update the icon after a test.
vi.mock('react-inlinesvg', () => ({
  default: ({ title }: { title?: string }) => (title ? title : null),
}));
