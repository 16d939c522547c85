// The module the host loads for this data source: its class, its editors and
// the query help.
import { DataSourcePlugin } from '@grafana/data';

import { ConfigEditor } from './components/ConfigEditor';
import { QueryEditor } from './components/QueryEditor';
import { QueryEditorHelp } from './components/QueryEditorHelp';
import { VariableQueryEditor } from './components/VariableQueryEditor';
import { DataSource } from './datasource';
import { QuarnixOptions, QuarnixQuery, QuarnixSecureOptions } from './types';

export const plugin = new DataSourcePlugin<DataSource, QuarnixQuery, QuarnixOptions, QuarnixSecureOptions>(DataSource)
  .setConfigEditor(ConfigEditor)
  .setQueryEditor(QueryEditor)
  .setVariableQueryEditor(VariableQueryEditor)
  .setQueryEditorHelp(QueryEditorHelp);
