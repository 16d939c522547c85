// The settings of a saved data source of this type as the host hands them to
// the configuration editor, for tests: the unit tests and the browser test's
// stand-in host.
import { DataSourceSettings } from '@grafana/data';

import { QuarnixOptions, QuarnixSecureOptions } from '../types';

export type QuarnixSettings = DataSourceSettings<QuarnixOptions, QuarnixSecureOptions>;

export function dataSourceSettings(overrides: Partial<QuarnixSettings> = {}): QuarnixSettings {
  return {
    id: 1,
    uid: 'quarnix',
    orgId: 1,
    name: 'Quarnix',
    type: 'quarnix-datasource',
    typeName: 'Quarnix',
    typeLogoUrl: '',
    access: 'proxy',
    url: '',
    user: '',
    database: '',
    basicAuth: false,
    basicAuthUser: '',
    isDefault: false,
    withCredentials: false,
    readOnly: false,
    jsonData: {},
    secureJsonFields: {},
    ...overrides,
  };
}
